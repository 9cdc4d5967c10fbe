import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0

// The debug page over LogPageModel: environment, folders, the statistics
// debugging switch, the proxy and the ids.
Rectangle {
    id: root
    objectName: "logPage"
    property var routeArgs
    property string parentName
    property string pageName
    color: appRoot.pageBackground

    LogPageModel { id: log; objectName: "pageModel" }
    Component.onCompleted: log.start()
    Component.onDestruction: log.stop()

    component Label: Text {
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: appRoot.colors.C1
    }
    component Selectable: TextEdit {
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        font.pixelSize: 12
        color: appRoot.colors.C2
    }
    component DebugButton: Rectangle {
        id: button
        property string label
        signal clicked()
        width: buttonText.implicitWidth + 24
        height: 32
        radius: 6
        color: "#08F9BF"
        Text {
            id: buttonText
            anchors.centerIn: parent
            text: button.label
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: "#000000"
        }
        MouseArea { anchors.fill: parent; onClicked: button.clicked() }
    }

    Column {
        x: 40; y: 24
        width: parent.width - 80
        spacing: 18
        Row {
            spacing: 10
            Label { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: "当前环境：" }
            ComboBox {
                objectName: "envBox"
                width: 140
                model: log.envLabels
                currentIndex: log.envIndex
                onActivated: (index) => log.selectEnv(index)
            }
        }
        Row {
            spacing: 10
            DebugButton { objectName: "cacheDirButton"; label: "访问缓存目录"; onClicked: log.openCacheDir() }
            Selectable { anchors.verticalCenter: parent.verticalCenter; text: "地址：" + log.cacheDir }
        }
        Row {
            spacing: 10
            DebugButton { objectName: "logDirButton"; label: "访问日志目录"; onClicked: log.openLogDir() }
            Selectable { anchors.verticalCenter: parent.verticalCenter; text: "地址：" + log.logDir }
        }
        Row {
            spacing: 10
            DebugButton { objectName: "debugLogButton"; label: log.debugLogButton; onClicked: log.toggleDebugLog() }
            Selectable { anchors.verticalCenter: parent.verticalCenter; text: "地址:" + log.debugServer }
        }
        Row {
            spacing: 10
            DebugButton {
                objectName: "proxyButton"
                label: "设置代理"
                onClicked: log.setProxy(proxyField.text)
            }
            TextField {
                id: proxyField
                objectName: "proxyField"
                width: 240
                font.pixelSize: 12
                placeholderText: log.proxyText
            }
        }
        Row {
            spacing: 10
            Label { textFormat: Text.PlainText; text: "设备id：" }
            Selectable { anchors.verticalCenter: parent.verticalCenter; text: log.devId }
        }
        Row {
            spacing: 10
            Label { textFormat: Text.PlainText; text: "用户id：" }
            Selectable { anchors.verticalCenter: parent.verticalCenter; text: log.userId }
        }
    }
}

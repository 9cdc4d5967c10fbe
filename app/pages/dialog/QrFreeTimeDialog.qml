import QtQuick

// The unlock dialog's body: title, the kind's subtitle, the QR code (or the
// refresh view), the scan hint, the "查看方法" row and "开通会员".
Rectangle {
    id: root
    objectName: "qrFreeTimeDialog"
    required property QtObject model
    readonly property bool dark: model.isDark
    width: 313
    height: column.height + 48
    radius: 16
    color: dark ? "#2A2A2E" : "#FFFFFF"

    Column {
        id: column
        y: 28
        width: parent.width
        spacing: 10

        Text {
            textFormat: Text.PlainText
            objectName: "title"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.model.title
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: root.dark ? "#FFFFFF" : "#000000"
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 2
            Text {
                textFormat: Text.PlainText
                visible: root.model.kind === 2
                width: Math.min(implicitWidth, 200)
                text: root.model.songName
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 12
                color: root.dark ? "#99FFFFFF" : "#99000000"
            }
            Text {
                textFormat: Text.PlainText
                objectName: "subTitle"
                text: root.model.subTitle
                font.pixelSize: 12
                color: root.dark ? "#99FFFFFF" : "#99000000"
            }
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 155
            height: 155
            radius: 8
            color: "#FFFFFF"
            border.color: "#1A000000"
            Image {
                objectName: "qrImage"
                anchors.centerIn: parent
                width: 135
                height: 135
                visible: root.model.loaderState === "succeed" && root.model.hasQr
                source: root.model.qrSource
                sourceSize: Qt.size(135, 135)
            }
            DialogLoaderView {
                anchors.fill: parent
                visible: root.model.loaderState === "loading"
                state: root.model.loaderState
                dark: false
            }
            // The refresh view: the code was withdrawn or none came.
            Rectangle {
                anchors.fill: parent
                visible: root.model.loaderState === "failed"
                color: "#E6FFFFFF"
                Rectangle {
                    objectName: "refreshButton"
                    anchors.centerIn: parent
                    width: 72
                    height: 30
                    radius: 15
                    color: refreshHover.containsMouse ? "#2BD99A" : "#33D9A0"
                    Text {
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: "刷新"
                        font.pixelSize: 13
                        color: "#FFFFFF"
                    }
                    MouseArea {
                        id: refreshHover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: root.model.refreshClicked()
                    }
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: "请使用莉拉App最新版本（4.5.1以上）版本扫码"
            font.pixelSize: 12
            color: root.dark ? "#99FFFFFF" : "#99000000"
        }
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: "查看方法 >"
            font.pixelSize: 12
            color: "#33D9A0"
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                onContainsMouseChanged: root.model.helpShown = containsMouse
            }
        }
        Rectangle {
            objectName: "openVipButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160
            height: 36
            radius: 18
            color: vipHover.containsMouse ? "#2BD99A" : "#33D9A0"
            Text {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: "开通会员"
                font.pixelSize: 14
                color: "#FFFFFF"
            }
            MouseArea {
                id: vipHover
                anchors.fill: parent
                hoverEnabled: true
                onClicked: root.model.openVipClicked()
            }
        }
    }

    DialogCloseButton {
        dark: root.dark
        onClicked: root.model.closeWidgetClicked()
    }
}

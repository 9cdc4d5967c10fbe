import QtQuick
import Lirra.Views 1.0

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

        // The title over its decorative picture.
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            height: titleText.implicitHeight + 8
            Image {
                objectName: "titleBackground"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                width: 313; height: 60
                sourceSize: Qt.size(313, 60)
                source: "qrc:/lirra/assets/images/dialog/dialog_title_bg.svg"
            }
            Text {
                id: titleText
                anchors.centerIn: parent
                textFormat: Text.PlainText
                objectName: "title"
                text: root.model.title
                font.pixelSize: 22
                font.weight: Font.DemiBold
                color: root.dark ? "#FFFFFF" : "#000000"
            }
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
            // A song that cannot be played at all: the lock after its reason.
            Image {
                objectName: "lockIcon"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.model.kind === 3
                width: 14; height: 14
                sourceSize: Qt.size(14, 14)
                source: "qrc:/lirra/assets/images/qr_lock.svg"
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
                // The small logo in the code's centre.
                Image {
                    objectName: "qrLogo"
                    anchors.centerIn: parent
                    width: 28; height: 28
                    sourceSize: Qt.size(28, 28)
                    visible: root.model.hasQr
                    source: "qrc:/lirra/assets/images/qr_logo.svg"
                }
            }
            DialogLoaderView {
                anchors.fill: parent
                visible: root.model.loaderState === "loading"
                state: root.model.loaderState
                dark: false
            }
            // The refresh view: the code was withdrawn or none came. A
            // placeholder pattern under a white veil.
            Item {
                anchors.fill: parent
                visible: root.model.loaderState === "failed"
                clip: true
                Image {
                    objectName: "placeholderQr"
                    anchors.centerIn: parent
                    width: 160; height: 160
                    sourceSize: Qt.size(160, 160)
                    source: root.model.placeholderQrSource
                }
                Rectangle { anchors.fill: parent; color: "#E6FFFFFF" }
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
        Item {
            objectName: "helpRow"
            anchors.horizontalCenter: parent.horizontalCenter
            width: helpRow.implicitWidth
            height: helpRow.implicitHeight
            Row {
                id: helpRow
                Text {
                    textFormat: Text.PlainText
                    text: "查看方法"
                    font.pixelSize: 12
                    color: "#33D9A0"
                }
                TintedIcon {
                    objectName: "helpArrow"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12; height: 12
                    source: "qrc:/lirra/assets/images/playbar/ic_right_arrow.svg"
                    color: "#33D9A0"
                }
            }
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

import QtQuick

// The QR tab: the code (or the refresh view) in a light grey box with the
// hint under it, and the illustration of where to scan on the right.
Item {
    id: root
    objectName: "qrLoginPage"
    property QtObject page

    Column {
        x: 50
        y: 20
        spacing: 16
        Rectangle {
            width: 158
            height: 158
            radius: 8
            color: "#F2F3F5"
            Image {
                objectName: "qrImage"
                anchors.centerIn: parent
                width: 132
                height: 132
                sourceSize: Qt.size(132, 132)
                visible: root.page && !root.page.expired && root.page.hasCode
                source: root.page && root.page.hasCode ? root.page.qrSource : ""
                smooth: false
                // The logo in the middle of the code.
                Rectangle {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    radius: 4
                    color: "#08F9BF"
                    border.color: "#FFFFFF"
                    border.width: 2
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                visible: root.page && !root.page.expired && !root.page.hasCode
                text: "加载中…"
                font.pixelSize: 12
                color: "#999999"
            }
            Item {
                objectName: "refreshView"
                anchors.centerIn: parent
                width: 132
                height: 132
                visible: root.page && root.page.expired
                Image {
                    anchors.fill: parent
                    sourceSize: Qt.size(132, 132)
                    source: root.page ? root.page.placeholderSource : ""
                    smooth: false
                }
                Rectangle { anchors.fill: parent; color: "#E6FFFFFF" }
                Rectangle {
                    objectName: "refreshButton"
                    anchors.centerIn: parent
                    width: 50
                    height: 30
                    radius: 6
                    color: "#FFFFFF"
                    border.color: "#000000"
                    border.width: 1
                    Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "刷新"; font.pixelSize: 13; color: "#000000" }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.page.refreshClicked()
                    }
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            width: 158
            horizontalAlignment: Text.AlignHCenter
            text: "请使用莉拉App最新版本\n(4.5.1以上)版本扫码登录"
            font.pixelSize: 12
            lineHeight: 1.3
            color: "#666666"
        }
    }

    // The illustration: where the app's scanner is.
    Rectangle {
        x: 230
        y: 10
        width: 350
        height: 324
        radius: 12
        color: "#F2F3F5"
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 30
            width: 150
            height: 230
            radius: 18
            color: "#FFFFFF"
            border.color: "#DDDDDD"
            Rectangle { x: 14; y: 20; width: 122; height: 24; radius: 12; color: "#F2F3F5" }
            Rectangle { x: 110; y: 24; width: 16; height: 16; radius: 3; color: "#08F9BF" }
        }
        Row {
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 20
            width: parent.width
            Text {
                textFormat: Text.PlainText
                width: parent.width / 2
                horizontalAlignment: Text.AlignHCenter
                text: "播放页右上角-搜索"
                font.pixelSize: 12
                color: "#666666"
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width / 2
                horizontalAlignment: Text.AlignHCenter
                text: "搜索框点击-扫一扫"
                font.pixelSize: 12
                color: "#666666"
            }
        }
    }
}

import QtQuick

// The login dialog: a 600 x 460 light card with the two tabs, the selected
// tab's page and the close button, over a dimmed backdrop that closes it.
Item {
    id: root
    objectName: "loginPage"
    required property QtObject login
    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        MouseArea { anchors.fill: parent; onClicked: root.login.close() }
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: 600
        height: 460
        radius: 16
        color: "#FFFFFF"
        MouseArea { anchors.fill: parent }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 30
            spacing: 58
            Repeater {
                model: ["扫码登录", "手机号登录"]
                delegate: Item {
                    required property string modelData
                    required property int index
                    readonly property bool selected: root.login.selectedTab === index
                    width: label.implicitWidth
                    height: 30
                    Text {
                        id: label
                        textFormat: Text.PlainText
                        text: parent.modelData
                        font.pixelSize: 18
                        font.weight: parent.selected ? Font.DemiBold : Font.Normal
                        color: parent.selected ? "#000000" : "#999999"
                    }
                    Rectangle {
                        visible: parent.selected
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.bottom: parent.bottom
                        width: 20
                        height: 3
                        radius: 1.5
                        color: "#08F9BF"
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.login.selectTab(parent.index)
                    }
                }
            }
        }

        Loader {
            anchors.fill: parent
            anchors.topMargin: 80
            sourceComponent: root.login.selectedTab === 0 ? qrTab : phoneTab
        }
        Component {
            id: qrTab
            QRLoginPage { page: root.login.qrPage }
        }
        Component {
            id: phoneTab
            PhoneLoginPage { page: root.login.phonePage }
        }

        Rectangle {
            objectName: "loginClose"
            width: 30
            height: 30
            radius: 15
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 5
            anchors.rightMargin: 5
            color: closeArea.containsMouse ? "#1A000000" : "transparent"
            Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "✕"; font.pixelSize: 14; color: "#99000000" }
            MouseArea {
                id: closeArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: root.login.close()
            }
        }
    }
}

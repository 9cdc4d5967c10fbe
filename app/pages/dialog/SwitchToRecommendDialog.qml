import QtQuick

// The question before switching to the recommendation page.
Item {
    id: root
    objectName: "switchToRecommendDialog"
    required property QtObject dialog
    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        MouseArea { anchors.fill: parent; onClicked: root.dialog.dismiss() }
    }
    Rectangle {
        anchors.centerIn: parent
        width: 260
        height: 160
        radius: 10
        color: root.dialog.lightText ? "#2A2A2E" : "#FFFFFF"
        MouseArea { anchors.fill: parent }
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            y: 24
            text: "是否切换到推荐歌曲"
            font.pixelSize: 18
            color: root.dialog.lightText ? "#FFFFFF" : "#000000"
        }
        Row {
            id: alwaysRow
            objectName: "alwaysAllowRow"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 62
            spacing: 6
            Rectangle {
                width: 14; height: 14; radius: 7
                anchors.verticalCenter: parent.verticalCenter
                color: root.dialog.alwaysAllow ? "#08F9BF" : "transparent"
                border.color: root.dialog.alwaysAllow ? "#08F9BF" : "#999999"
                border.width: 1
            }
            Text {
                textFormat: Text.PlainText
                text: "总是允许"
                font.pixelSize: 13
                color: "#999999"
            }
        }
        MouseArea {
            x: alwaysRow.x - 4
            y: alwaysRow.y - 4
            width: alwaysRow.width + 8
            height: alwaysRow.height + 8
            onClicked: root.dialog.toggleAlwaysAllow()
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 18
            spacing: 20
            Rectangle {
                width: 100; height: 36; radius: 18
                color: root.dialog.lightText ? "#33FFFFFF" : "#F0F0F2"
                Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "否"; font.pixelSize: 14
                       color: root.dialog.lightText ? "#FFFFFF" : "#000000" }
                MouseArea { anchors.fill: parent; onClicked: root.dialog.no() }
            }
            Rectangle {
                width: 100; height: 36; radius: 18
                color: "#08F9BF"
                Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "是"; font.pixelSize: 14; color: "#000000" }
                MouseArea { anchors.fill: parent; onClicked: root.dialog.yes() }
            }
        }
    }
}

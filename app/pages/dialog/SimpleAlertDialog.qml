import QtQuick

// The cache-clear question: confirm (1), cancel (0), backdrop (no answer).
Item {
    id: root
    objectName: "simpleAlertDialog"
    required property QtObject dialog
    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        MouseArea { anchors.fill: parent; onClicked: root.dialog.dismiss() }
    }
    Rectangle {
        anchors.centerIn: parent
        width: 320
        height: 160
        radius: 12
        color: root.dialog.lightText ? "#2A2A2E" : "#FFFFFF"
        MouseArea { anchors.fill: parent }
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            y: 40
            text: root.dialog.content
            font.pixelSize: 18
            color: root.dialog.lightText ? "#CCFFFFFF" : "#CC000000"
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            spacing: 20
            Rectangle {
                objectName: "cancelButton"
                width: 110; height: 40; radius: 20
                color: root.dialog.lightText ? "#33FFFFFF" : "#F0F0F2"
                Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "取消"; font.pixelSize: 14
                       color: root.dialog.lightText ? "#CCFFFFFF" : "#CC000000" }
                MouseArea { anchors.fill: parent; onClicked: root.dialog.cancel() }
            }
            Rectangle {
                objectName: "confirmButton"
                width: 110; height: 40; radius: 20
                color: "#08F9BF"
                Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "确认"; font.pixelSize: 14; color: "#000000" }
                MouseArea { anchors.fill: parent; onClicked: root.dialog.confirm() }
            }
        }
    }
}

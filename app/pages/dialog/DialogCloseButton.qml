import QtQuick

// The close button of a dialog body: a 30-point circle 5 points from the
// top-right corner, with a hover highlight.
Rectangle {
    id: button
    property bool dark: false
    signal clicked()
    width: 30
    height: 30
    radius: 15
    anchors.top: parent.top
    anchors.right: parent.right
    anchors.topMargin: 5
    anchors.rightMargin: 5
    color: hover.containsMouse ? (dark ? "#33FFFFFF" : "#1A000000") : (dark ? "#1AFFFFFF" : "#0D000000")
    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: "✕"
        font.pixelSize: 14
        color: button.dark ? "#CCFFFFFF" : "#99000000"
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}

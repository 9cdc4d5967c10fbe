import QtQuick
import Lirra.Views 1.0

// A filled dialog button with the MD3 hover colour.
Rectangle {
    id: button
    property string text
    property color fill
    property color ink
    signal clicked()
    width: 88; height: 34
    radius: 17
    color: area.containsMouse ? SongViewTheme.colors.MD3 : fill
    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: button.text
        font.pixelSize: 14
        color: button.ink
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}

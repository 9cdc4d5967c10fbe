import QtQuick

// The desktop-lyric window's page: only the lyric line. windowId and the
// initial settings come from the window's launch arguments.
Item {
    id: root
    objectName: "desktopLyricPage"
    property int windowId: -1
    property var settings: ({})

    Text {
        objectName: "lyricLine"
        anchors.centerIn: parent
        text: ""
        font.pixelSize: root.settings.fontSize !== undefined ? root.settings.fontSize : 24
        color: root.settings.fontColor !== undefined ? root.settings.fontColor : "white"
    }
}

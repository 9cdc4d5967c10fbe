import QtQuick
import Lirra.Views 1.0

// The heart of a song: red (LIKE) while the song is liked, C3 otherwise.
// FavSongButton keeps the state and does the click.
Item {
    id: root
    property var song
    property var pal: ({})
    property real hoverSize: 0
    readonly property bool selected: fav.selected
    width: 20; height: 20
    implicitWidth: hoverSize > 0 ? hoverSize : width
    implicitHeight: hoverSize > 0 ? hoverSize : height

    FavSongButton { id: fav; song: root.song }

    Rectangle {
        visible: root.hoverSize > 0
        anchors.centerIn: parent
        width: root.hoverSize; height: root.hoverSize; radius: root.hoverSize / 2
        color: area.containsMouse ? (root.pal.MD4 || "#1A000000") : "transparent"
    }
    TintedIcon {
        objectName: "favIcon"
        anchors.fill: parent
        anchors.margins: 2
        source: "qrc:/lirra/assets/images/playbar/" + (fav.selected ? "playbar_fav_sel.svg" : "playbar_fav_unsel.svg")
        color: fav.selected ? "#FFFF444F" : (root.pal.C3 || "#80000000")
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        cursorShape: Qt.PointingHandCursor
        onClicked: fav.click()
    }
}

import QtQuick
import Lirra.Views 1.0

// The heart of a list or album (24 x 24): red while collected. It listens
// to nothing; FavPlaylistButton flips it at the click and shows a later
// undo of the service at its next redraw.
Item {
    id: root
    property var list
    width: 24; height: 24
    FavPlaylistButton { id: fav; list: root.list }
    TintedIcon {
        objectName: "favListIcon"
        anchors.fill: parent
        anchors.margins: 2
        source: "qrc:/lirra/assets/images/playbar/" + (fav.selected ? "playbar_fav_sel.svg" : "playbar_fav_unsel.svg")
        color: fav.selected ? "#FFFF444F" : SongViewTheme.colors.C3
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: fav.click()
    }
}

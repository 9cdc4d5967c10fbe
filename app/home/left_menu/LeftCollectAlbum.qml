import QtQuick
import Lirra.Views 1.0
import "../../widget/song_item"

// The page "收藏专辑": the title, then the collected albums as a grid (its
// no-data view when there are none). LeftCollectAlbumModel reloads them.
Rectangle {
    id: root
    objectName: "collectAlbumPage"
    property var routeArgs
    property string parentName
    property string pageName
    color: appRoot.pageBackground

    LeftCollectAlbumModel { id: page }

    Item {
        id: top
        width: parent.width
        height: 44
        Text {
            textFormat: Text.PlainText
            x: 40
            anchors.verticalCenter: parent.verticalCenter
            text: page.title
            font.pixelSize: 30
            font.weight: Font.DemiBold
            color: page.darkLook ? "white" : "black"
        }
    }
    BuilderSonglistGrid {
        objectName: "collectAlbumGrid"
        anchors.top: top.bottom
        anchors.topMargin: 20
        anchors.bottom: parent.bottom
        width: parent.width
        lists: page.albums
        topOffset: 100
        bodyHeight: root.height
    }
}

import QtQuick
import Lirra.Views 1.0
import "../../../widget"
import "../../common"

// The artist page's albums tab: the album cards, or the no-data view while
// the artist has none.
Column {
    id: view
    objectName: "artistAlbumView"
    required property CardGridModel albums

    CardGrid {
        visible: view.albums.count > 0
        cards: view.albums
    }
    ClassicalNoDataView {
        visible: view.albums.count === 0
        width: view.width
        height: visible ? 260 : 0
    }
}

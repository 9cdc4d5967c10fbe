import QtQuick
import Lirra.Views 1.0
import Lirra.Widgets
import "../../../widget"
import "../../../widget/song_item"

// The tab "数字专辑": the bought albums as a grid inside the refresher and
// the loader.
LoaderContainer {
    id: view
    objectName: "purchasedAlbumView"
    property PurchasedTabModel tab
    loaderState: tab.loaderState
    pageName: tab.pageName
    onRetry: tab.retry()

    SmartRefresherWidget {
        objectName: "purchasedAlbumList"
        anchors.fill: parent
        controller: view.tab.refresher
        clip: true
        model: 1
        delegate: BuilderSonglistGrid {
            id: grid
            width: ListView.view.width
            // The refresher scrolls; the grid shows all its rows.
            height: contentHeight
            interactive: false
            lists: view.tab.albums
        }
    }
}

import QtQuick
import Lirra.Views 1.0
import Lirra.Widgets
import "../../../widget"
import "../../../widget/song_item"

// The tab "单曲": the bought songs as rows (no numbers, no delete entry)
// inside the refresher and the loader; a row plays all loaded songs.
LoaderContainer {
    id: view
    objectName: "purchasedSingleView"
    property PurchasedTabModel tab
    property var page
    loaderState: tab.loaderState
    pageName: tab.pageName
    onRetry: tab.retry()

    SmartRefresherWidget {
        id: list
        objectName: "purchasedSongList"
        anchors.fill: parent
        anchors.leftMargin: 40
        controller: view.tab.refresher
        clip: true
        spacing: 10
        model: view.tab.rows
        delegate: BuildOneSonglistItem {
            objectName: "purchasedSongRow_" + model.index
            index: model.index
            song: model.song
            cover: model.cover
            nameFix: model.nameFix
            artistFix: model.artistFix
            artistBreak: model.artistBreak
            vip: model.vip
            duration: model.duration
            width: Math.max(0, innerSize.innerWidth - 80)
            rows: view.tab.rows
            showIndex: false
        }
    }
}

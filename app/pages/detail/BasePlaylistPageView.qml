import QtQuick
import Lirra.Views 1.0
import Lirra.Widgets
import "../../widget"
import "../../widget/song_item"

// The frame of the list pages over a BasePlaylistPage model: the loading
// states, then the header and the song rows in the load-more list; without
// songs the header over the no-data view.
LoaderContainer {
    id: frame
    required property var page
    loaderState: page.loaderState
    pSrc: page.viewSource
    onRetry: page.retry()

    SongRowsModel {
        id: songRows
        list: frame.page.songList
        pageSource: frame.page.pSrc
        playsByPage: true
        onPlayRequested: (row) => frame.page.onTapItem(row)
    }
    Connections {
        target: frame.page
        function onRevisionChanged() { songRows.refresh() }
    }

    SmartRefresherWidget {
        id: list
        objectName: "detailSongList"
        anchors.fill: parent
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        visible: frame.page.hasSongs
        clip: true
        controller: frame.page.refreshController
        model: songRows
        header: PlaylistHeader { width: list.width; page: frame.page }
        delegate: BuildOneSonglistItem {
            objectName: "songRow_" + model.index
            index: model.index
            song: model.song
            cover: model.cover
            nameFix: model.nameFix
            artistFix: model.artistFix
            artistBreak: model.artistBreak
            vip: model.vip
            duration: model.duration
            width: list.width
            rows: songRows
            showIndex: true
        }
    }
    Column {
        visible: !frame.page.hasSongs
        anchors.fill: parent
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        PlaylistHeader { width: parent.width; page: frame.page }
        ClassicalNoDataView { width: parent.width; height: frame.height - 200 }
    }
}

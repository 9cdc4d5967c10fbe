import QtQuick
import Lirra.Views 1.0
import "../../../widget"
import "../../../widget/song_item"

// The song tab: its loading state, then the song rows (no numbers); a row's
// play action plays that song as the temporary stream; the list loads its
// next page when pulled to its end.
Item {
    id: block
    property var view

    SongRowsModel {
        id: rowsModel
        list: block.view ? block.view.songList : null
        pageSource: "搜索->单曲"
    }
    // The rows' actions: play through the tab, the rest through the rows.
    QtObject {
        id: actions
        function play(i) { block.view.playSong(i) }
        function menu(i) { return rowsModel.menu(i) }
        function tapArtist(i) { rowsModel.tapArtist(i) }
    }

    LoaderContainer {
        anchors.fill: parent
        loaderState: block.view.loaderState
        onRetry: block.view.retry()
        emptyView: Component { ClassicalNoDataView { message: "暂无相关内容，换个词试试" } }

        SmartRefresherWidget {
            objectName: "searchSongList"
            anchors.fill: parent
            anchors.leftMargin: 12
            clip: true
            controller: block.view.refreshController
            model: rowsModel
            delegate: BuildOneSonglistItem {
                objectName: "searchSongRow_" + model.index
                index: model.index
                song: model.song
                cover: model.cover
                nameFix: model.nameFix
                artistFix: model.artistFix
                artistBreak: model.artistBreak
                vip: model.vip
                duration: model.duration
                width: ListView.view.width - 12
                rows: actions
                showIndex: false
            }
        }
    }
}

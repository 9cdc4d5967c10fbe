import QtQuick
import Lirra.Views 1.0

// The rows of a song list (BuildOneSonglistItem each) over a SongRowsModel.
ListView {
    id: view
    objectName: "songListView"
    property alias songList: rowsModel.list
    property alias pageSource: rowsModel.pageSource
    property bool showIndex: true
    readonly property alias rows: rowsModel
    clip: true
    model: SongRowsModel { id: rowsModel }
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
        width: view.width
        rows: rowsModel
        showIndex: view.showIndex
    }
}

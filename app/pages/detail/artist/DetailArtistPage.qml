import QtQuick
import Lirra.Views 1.0
import Lirra.Widgets
import "../../../widget"
import "../../../widget/song_item"
import "../../common"

// The artist page over DetailArtistPageModel: the header with the follow
// button, the tabs "音乐" and "专辑", and the current tab's songs or album
// cards, in one scrolling list that loads the current tab's next page at its
// end.
Item {
    id: root
    objectName: "detailArtistPage"
    property var routeArgs
    property string parentName
    property string pageName

    DetailArtistPageModel {
        id: page
        objectName: "pageModel"
        onScrollToTopRequested: scrollBack.start()
    }
    Component.onCompleted: Qt.callLater(function() {
        page.routeArgs = root.routeArgs
        page.start()
    })

    SongRowsModel {
        id: songRows
        list: page.songList
        pageSource: "歌手页面"
        playsByPage: true
        onPlayRequested: (row) => page.playRow(row)
    }
    Connections {
        target: page
        function onRevisionChanged() { songRows.refresh() }
    }

    LoaderContainer {
        anchors.fill: parent
        loaderState: page.loaderState
        pSrc: page.pSrc
        pageId: page.pageId
        onRetry: page.retry()

        SmartRefresherWidget {
            id: list
            objectName: "artistContent"
            anchors.fill: parent
            clip: true
            controller: page.refreshController
            // One model for both tabs; the songs tab shows the rows.
            model: songRows
            NumberAnimation {
                id: scrollBack
                target: list; property: "contentY"
                to: list.originY; duration: 500
                easing.type: Easing.OutCubic
            }
            header: Column {
                width: list.width
                // The header, drawn once the artist is known.
                Item {
                    width: parent.width
                    height: page.hasHeader ? 200 : 0
                    visible: page.hasHeader
                    Row {
                        x: 32; y: 20
                        spacing: 24
                        ImageLoadView {
                            width: 160; height: 160
                            circle: true
                            source: page.artistPic
                        }
                        Column {
                            width: list.width - 260
                            height: 160
                            spacing: 10
                            Text {
                                textFormat: Text.PlainText
                                objectName: "artistName"
                                width: parent.width
                                text: page.artistName
                                font.pixelSize: 22
                                font.weight: Font.Medium
                                wrapMode: Text.WrapAnywhere
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                color: SongViewTheme.strong
                            }
                            Text {
                                textFormat: Text.PlainText
                                objectName: "artistCounts"
                                text: page.countLine
                                font.pixelSize: 12
                                color: SongViewTheme.colors.C3
                            }
                            Item { width: 1; height: 40 }
                            Rectangle {
                                objectName: "followButton"
                                width: 96; height: 34; radius: 17
                                color: page.followed ? SongViewTheme.colors.MD4 : "#FF6E54F5"
                                Row {
                                    anchors.centerIn: parent
                                    spacing: 4
                                    TintedIcon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 16; height: 16
                                        source: "qrc:/lirra/assets/images/leftmenu/" + (page.followed ? "icon_ok.svg" : "icon-add.svg")
                                        color: page.followed ? SongViewTheme.colors.C3 : "white"
                                    }
                                    Text {
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: page.followed ? "已关注" : "关注"
                                        font.pixelSize: 14
                                        color: page.followed ? SongViewTheme.colors.C3 : "white"
                                    }
                                }
                                TapHandler { onTapped: page.doFocus() }
                            }
                        }
                    }
                }
                // The tab bar.
                Row {
                    x: 32
                    height: 48
                    spacing: 28
                    Repeater {
                        model: page.tabTitles
                        delegate: Item {
                            required property int index
                            required property string modelData
                            width: label.implicitWidth; height: 48
                            Text {
                                id: label
                                textFormat: Text.PlainText
                                objectName: "artistTab_" + index
                                anchors.centerIn: parent
                                text: modelData
                                font.pixelSize: 16
                                font.weight: page.currentTab === index ? Font.Medium : Font.Normal
                                color: page.currentTab === index ? SongViewTheme.strong : SongViewTheme.weak
                            }
                            MaterialIndicator {
                                visible: page.currentTab === index
                                anchors.fill: parent
                                barWidth: 20
                            }
                            TapHandler { onTapped: page.selectTab(index) }
                        }
                    }
                }
                // The songs tab's play-all row, or the albums.
                Item {
                    width: parent.width
                    height: page.currentTab === 0 && page.songCount > 0 ? 52 : 0
                    visible: height > 0
                    Rectangle {
                        objectName: "artistPlayAll"
                        x: 32; anchors.verticalCenter: parent.verticalCenter
                        width: 112; height: 36; radius: 18
                        color: "#FF6E54F5"
                        Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "播放全部"; font.pixelSize: 14; color: "white" }
                        TapHandler { onTapped: page.playAll() }
                    }
                }
                ArtistAlbumView {
                    visible: page.currentTab === 1
                    width: parent.width
                    albums: page.albumGrid
                }
                ClassicalNoDataView {
                    visible: page.currentTab === 0 && page.songCount === 0
                    width: parent.width
                    height: visible ? 260 : 0
                }
            }
            delegate: BuildOneSonglistItem {
                x: 32
                visible: page.currentTab === 0
                height: visible ? 50 : 0
                index: model.index
                song: model.song
                cover: model.cover
                nameFix: model.nameFix
                artistFix: model.artistFix
                artistBreak: model.artistBreak
                vip: model.vip
                duration: model.duration
                width: list.width - 64
                rows: songRows
                showIndex: false
            }
        }
    }
}

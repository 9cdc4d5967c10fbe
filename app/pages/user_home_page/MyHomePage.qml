import QtQuick
import Lirra.Views 1.0
import "../../widget"
import "../../widget/song_item"

// The user home page over MyHomePageModel: the user's header, the four tabs
// with their counts, and the current tab: the liked songs as rows, or a grid
// of the collected playlists, the collected albums or the created lists.
Flickable {
    id: root
    objectName: "myHomePage"
    property var routeArgs
    property string parentName
    property string pageName
    clip: true
    contentWidth: width
    contentHeight: body.height

    MyHomePageModel {
        id: home
        objectName: "pageModel"
        onScrollToTopRequested: scrollBack.start()
    }
    NumberAnimation {
        id: scrollBack
        target: root; property: "contentY"
        to: 0; duration: 500
        easing.type: Easing.OutCubic
    }
    SongRowsModel {
        id: songRows
        list: home.likedList
        pageSource: "我的->喜欢听"
        playsByPage: true
        onPlayRequested: (row) => home.playLiked(row)
    }
    Connections {
        target: home
        function onRevisionChanged() { songRows.refresh() }
    }

    Column {
        id: body
        width: root.width
        // The header.
        Row {
            x: 40
            topPadding: 24
            bottomPadding: 16
            spacing: 20
            ImageLoadView {
                width: 100; height: 100
                circle: true
                source: home.avatar
            }
            Column {
                width: root.width - 200
                spacing: 10
                Row {
                    spacing: 6
                    Text {
                        textFormat: Text.PlainText
                        objectName: "homeNickname"
                        text: home.nickname
                        width: Math.min(implicitWidth, root.width - 260)
                        elide: Text.ElideRight
                        font.pixelSize: 22
                        font.weight: Font.Medium
                        color: SongViewTheme.strong
                    }
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: home.vipIcon !== ""
                        source: home.vipIcon
                        height: 18
                        fillMode: Image.PreserveAspectFit
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: home.selfDescription
                    maximumLineCount: 3
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: SongViewTheme.colors.C3
                }
            }
        }
        // The tab bar.
        Row {
            x: 40
            height: 48
            spacing: 28
            Repeater {
                model: home.tabLabels
                delegate: Item {
                    required property int index
                    required property string modelData
                    width: label.implicitWidth; height: 48
                    Text {
                        id: label
                        textFormat: Text.PlainText
                        objectName: "homeTab_" + index
                        anchors.centerIn: parent
                        text: modelData
                        font.pixelSize: 16
                        font.weight: home.currentTab === index ? Font.Medium : Font.Normal
                        color: home.currentTab === index ? SongViewTheme.strong : SongViewTheme.weak
                    }
                    MaterialIndicator {
                        visible: home.currentTab === index
                        anchors.fill: parent
                        barWidth: 20
                    }
                    TapHandler { onTapped: home.selectTab(index) }
                }
            }
        }
        // The liked songs.
        Column {
            visible: home.currentTab === 0
            x: 40
            width: root.width - 80
            Repeater {
                model: home.currentTab === 0 ? songRows : 0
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
                    width: root.width - 80
                    rows: songRows
                    showIndex: true
                }
            }
            ClassicalNoDataView {
                visible: home.likedCount === 0
                width: parent.width
                height: Math.max(200, root.height - 290)
            }
        }
        // The three list tabs.
        Loader {
            id: listTab
            visible: home.currentTab > 0
            width: root.width
            height: visible && item ? Math.max(item.contentHeight, root.height - 290) : 0
            sourceComponent: home.currentTab === 1 ? collectPlaylistView
                           : home.currentTab === 2 ? collectAlbumListView
                           : home.currentTab === 3 ? selfPlaylistView : null
        }
        Component {
            id: collectPlaylistView
            CollectPlaylistView { lists: home.collectedPlaylists; bodyHeight: listTab.height }
        }
        Component {
            id: collectAlbumListView
            CollectAlbumListView { lists: home.collectedAlbums; bodyHeight: listTab.height }
        }
        Component {
            id: selfPlaylistView
            SelfPlaylistView { lists: home.createdLists; bodyHeight: listTab.height }
        }
    }
}

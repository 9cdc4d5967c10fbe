import QtQuick
import Lirra.Views 1.0
import "../../widget"
import "../../widget/song_item"

// The header of a list page: the cover, and beside it the name, the creator
// line, the description, the play-all button and the page's own button.
Item {
    id: head
    required property var page
    height: 200

    Row {
        x: 0; y: 20
        spacing: 24
        ImageLoadView {
            objectName: "listCover"
            width: 160; height: 160
            radius: 12
            source: head.page.cover
        }
        Column {
            width: head.width - 184
            height: 160
            spacing: 8
            Text {
                textFormat: Text.PlainText
                objectName: "listTitle"
                width: parent.width
                text: head.page.title
                font.pixelSize: 22
                font.weight: Font.Medium
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                color: SongViewTheme.strong
            }
            Row {
                visible: head.page.subKind === "creator"
                spacing: 8
                height: 22
                ImageLoadView {
                    width: 20; height: 20
                    circle: true
                    visible: head.page.creatorIcon !== ""
                    source: head.page.creatorIcon
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(40, Math.min(300, implicitWidth))
                    text: head.page.creatorName
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: SongViewTheme.colors.C3
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "listDate"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: text !== ""
                    text: head.page.showTime
                    font.pixelSize: 12
                    color: SongViewTheme.colors.C3
                }
            }
            Text {
                textFormat: Text.PlainText
                visible: head.page.subKind === "text"
                width: parent.width
                text: head.page.subText
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: SongViewTheme.colors.C3
            }
            Text {
                textFormat: Text.PlainText
                objectName: "listDesc"
                width: parent.width
                visible: text !== ""
                text: head.page.descText
                maximumLineCount: head.page.descLines > 0 ? head.page.descLines : 100
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.pixelSize: 12
                color: SongViewTheme.colors.C3
            }
        }
    }
    Row {
        x: 184
        y: 20 + 160 - 36
        spacing: 16
        Rectangle {
            objectName: "playAllButton"
            width: 112; height: 36; radius: 18
            color: "#FF6E54F5"
            opacity: head.page.hasSongs ? 1 : 0.4
            Row {
                anchors.centerIn: parent
                spacing: 6
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18; height: 18
                    sourceSize: Qt.size(18, 18)
                    source: "qrc:/lirra/assets/images/playbar/playbar_play.svg"
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "播放全部"
                    font.pixelSize: 14
                    color: "white"
                }
            }
            TapHandler { enabled: head.page.hasSongs; onTapped: head.page.onTapAllPlayItem() }
        }
        FavPlaylistWidget {
            anchors.verticalCenter: parent.verticalCenter
            visible: head.page.pageButton === "collect"
            list: head.page.songList
        }
        Image {
            objectName: "deleteListButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: head.page.pageButton === "delete"
            width: 24; height: 24
            sourceSize: Qt.size(24, 24)
            source: "qrc:/lirra/assets/images/playlistIcon/icon_playlist_del.svg"
            TapHandler { onTapped: head.page.operationPlaylist() }
        }
    }
}

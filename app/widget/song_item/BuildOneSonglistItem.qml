import QtQuick
import Lirra.Views 1.0

// One row of a song list: number, song, heart, artist, duration, "more".
// The row's data are the SongRowsModel roles; its actions are the model's.
Item {
    id: row
    property var rows            // the SongRowsModel
    property int index: 0
    property bool showIndex: true
    property var song
    property string cover
    property string nameFix
    property string artistFix
    property string artistBreak
    property bool vip
    property string duration
    readonly property bool hovered: hover.hovered
    height: 50

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: row.hovered ? SongViewTheme.colors.MD4 : "transparent"
    }
    HoverHandler { id: hover }
    MouseArea {
        anchors.fill: parent
        onDoubleClicked: row.rows.play(row.index)
    }
    Row {
        anchors.fill: parent
        Item {
            width: row.showIndex ? 43 : 6
            height: parent.height
            Text {
                textFormat: Text.PlainText
                visible: row.showIndex
                x: 8
                width: 35
                anchors.verticalCenter: parent.verticalCenter
                text: row.index + 1
                font.pixelSize: 12
                color: SongViewTheme.colors.C3
            }
        }
        OneSongMiniItemWidget {
            anchors.verticalCenter: parent.verticalCenter
            index: row.index
            song: row.song
            cover: row.cover
            nameFix: row.nameFix
            artistFix: row.artistFix
            vip: row.vip
            itemWidth: row.width * 119 / 369
            ownerHover: row.hovered
            onDoubleClicked: (i) => row.rows.play(i)
            onCoverTapped: (i) => row.rows.play(i)
            onNameTapped: (i) => row.rows.tapArtist(i)
        }
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        FavSongWidget {
            anchors.verticalCenter: parent.verticalCenter
            width: 20; height: 20
            song: row.song
            pal: SongViewTheme.colors
        }
        Item { width: 118; height: 1 }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: row.width * 8 / 41
            text: row.artistBreak
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 12
            font.weight: Font.Light
            color: SongViewTheme.colors.C3
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: row.rows.tapArtist(row.index) }
        }
        Item { width: 20; height: 1 }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: 45
            text: row.duration
            font.pixelSize: 12
            font.weight: Font.Light
            color: SongViewTheme.colors.C3
        }
        Item { width: 40; height: 1 }
        PopPlaylistMenu {
            anchors.verticalCenter: parent.verticalCenter
            menuFor: function() { return row.rows.menu(row.index) }
        }
    }
}

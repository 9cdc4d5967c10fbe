import QtQuick
import Lirra.Views 1.0

// The song's name with its VIP tag over the artist text. The artist text
// is a link: artistTapped, after which the owner opens the artist page.
Column {
    id: block
    property string nameFix
    property string artistFix
    property bool vip: false
    property real maxWidth: 200
    signal artistTapped()
    spacing: 1

    Row {
        spacing: 5
        Text {
            id: nameText
            textFormat: Text.PlainText
            objectName: "songName"
            text: block.nameFix
            width: Math.min(implicitWidth, block.maxWidth - (block.vip ? 23 : 0))
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14
            font.weight: Font.Light
            color: SongViewTheme.darkLook ? "white" : "black"
        }
        TintedIcon {
            visible: block.vip
            anchors.verticalCenter: parent.verticalCenter
            width: 18; height: 12
            source: "qrc:/lirra/assets/images/playlistIcon/icon_playlist_vip.svg"
            color: SongViewTheme.colors.B2
        }
    }
    Text {
        textFormat: Text.PlainText
        objectName: "songArtist"
        text: block.artistFix
        width: Math.min(implicitWidth, block.maxWidth)
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 12
        font.weight: Font.Light
        color: SongViewTheme.colors.C3
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: block.artistTapped()
        }
    }
}

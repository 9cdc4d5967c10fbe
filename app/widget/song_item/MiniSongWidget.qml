import QtQuick
import Lirra.Views 1.0

// The compact row of the ranking block: cover (60, no play icon), rank and
// name block, drawn in its own layer.
Item {
    id: mini
    property int index: 0
    property var song
    property string cover
    property string nameFix
    property string artistFix
    property bool vip: false
    signal artistTapped(int index)
    height: 60
    layer.enabled: true
    Row {
        anchors.verticalCenter: parent.verticalCenter
        AlbumPicWithWave { song: mini.song; source: mini.cover; size: 60; index: mini.index }
        Item {
            width: 40; height: 60
            Text {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: mini.index + 1
                font.pixelSize: 16
                font.weight: Font.Medium
                color: SongViewTheme.strong
            }
        }
        Item {
            width: mini.width - 100; height: 60
            SongNameWidget {
                anchors.verticalCenter: parent.verticalCenter
                nameFix: mini.nameFix; artistFix: mini.artistFix; vip: mini.vip
                maxWidth: mini.width - (mini.vip ? 150 : 120)
                onArtistTapped: mini.artistTapped(mini.index)
            }
        }
    }
}

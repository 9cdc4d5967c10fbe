import QtQuick
import Lirra.Views 1.0
import ".."

// A song's square cover: the 120-pixel album picture, the playing wave
// while this song is the current song, and the play icon when asked for on
// a cover that is not playing. Only the play icon makes it a tap target.
Item {
    id: cover
    objectName: "albumPicWithWave"
    property var song
    property string source: ""
    property real size: 40
    property int index: 0
    property bool isShowPlayIcon: false
    readonly property bool playing: state.playing
    readonly property bool playIconShown: state.playIconShown
    signal tapped(int index)
    width: size; height: size

    AlbumPicWithWaveState {
        id: state
        song: cover.song
        showPlayIcon: cover.isShowPlayIcon
    }

    ImageLoadView {
        objectName: "coverPicture"
        anchors.fill: parent
        radius: 4
        source: cover.source
        memCacheWidth: cover.size * 2
        memCacheHeight: cover.size * 2
    }
    Rectangle {
        anchors.fill: parent
        visible: state.playing
        radius: 4
        color: "#80000000"
        PlayingWave { anchors.centerIn: parent; running: state.playing }
    }
    Rectangle {
        objectName: "coverPlayIcon"
        visible: state.playIconShown
        anchors.centerIn: parent
        width: 40; height: 40
        radius: 4
        color: "#80000000"
        TintedIcon {
            anchors.centerIn: parent
            width: 11; height: 15
            source: "qrc:/lirra/assets/images/playbar/playbar_play.svg"
            color: SongViewTheme.colors.B2
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: state.playIconShown
        onClicked: cover.tapped(cover.index)
    }
}

import QtQuick
import Lirra.Views 1.0

// Previous, play-pause and next: a row 175 wide in the middle of the bar.
Item {
    id: root
    property var pal
    // The bar's model: previous(), togglePlay(), next(), playing.
    property var bar
    readonly property string icons: "qrc:/lirra/assets/images/"
    width: 175; height: 45

    // Previous and next are the bar's round buttons: they act once the
    // double-click interval has passed, and a double click does nothing.
    component Skip: BarRoundButton {
        pal: root.pal
        iconSize: 24
        tint: root.pal.PN
    }

    Skip {
        objectName: "previousButton"
        anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter
        icon: "playbar/playbar_pre.svg"; tip: "上一曲"
        onClicked: root.bar.previous()
    }
    Item {
        objectName: "playPauseButton"
        width: 62; height: 45
        anchors.centerIn: parent
        TintedIcon { anchors.fill: parent; source: root.icons + "playbar/playbar_playpause_bk.svg"; color: root.pal.PLAYPAUSE_BK }
        TintedIcon {
            anchors.centerIn: parent; width: 20; height: 20
            source: root.icons + (root.bar.playing ? "playbar/playbar_pause.svg" : "playbar/playbar_play.svg")
            color: root.pal.PN
        }
        MouseArea { id: pp; anchors.fill: parent; hoverEnabled: true; preventStealing: true; onClicked: root.bar.togglePlay() }
        BarTip { visible: pp.containsMouse; text: root.bar.playing ? "暂停" : "播放" }
    }
    Skip {
        objectName: "nextButton"
        anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
        icon: "playbar/playbar_next.svg"; tip: "下一曲"
        onClicked: root.bar.next()
    }
}

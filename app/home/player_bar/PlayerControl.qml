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

    component Tip: Rectangle {
        property alias text: t.text
        anchors.bottom: parent.top; anchors.bottomMargin: 4
        anchors.horizontalCenter: parent.horizontalCenter
        width: t.implicitWidth + 12; height: t.implicitHeight + 6; radius: 4
        color: "#E6393939"; z: 10
        Text { id: t; textFormat: Text.PlainText; anchors.centerIn: parent; color: "white"; font.pixelSize: 12 }
    }
    component Skip: Item {
        id: s
        property string icon
        property string tip
        signal clicked()
        width: 40; height: 40
        Rectangle { anchors.fill: parent; radius: 20; color: a.containsMouse ? root.pal.MD4 : "transparent" }
        TintedIcon { anchors.centerIn: parent; width: 24; height: 24; source: root.icons + s.icon; color: root.pal.PN }
        MouseArea { id: a; anchors.fill: parent; hoverEnabled: true; preventStealing: true; onClicked: s.clicked() }
        Tip { visible: a.containsMouse; text: s.tip }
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
        Tip { visible: pp.containsMouse; text: root.bar.playing ? "暂停" : "播放" }
    }
    Skip {
        objectName: "nextButton"
        anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
        icon: "playbar/playbar_next.svg"; tip: "下一曲"
        onClicked: root.bar.next()
    }
}

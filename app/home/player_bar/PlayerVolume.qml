import QtQuick
import Lirra.Views 1.0

// The volume button and its popup slider above it (PlayerVolumeModel holds
// when it shows and what a step does).
Item {
    id: root
    property var pal
    readonly property string icons: "qrc:/lirra/assets/images/"
    width: 40; height: 40

    PlayerVolumeModel { id: volume }

    Rectangle { anchors.fill: parent; radius: 20; color: btn.containsMouse ? root.pal.MD4 : "transparent" }
    TintedIcon {
        objectName: "volumeIcon"
        anchors.centerIn: parent; width: 26; height: 26
        source: root.icons + (volume.mute ? "playbar/playbar_volume_mute.svg" : "playbar/playbar_volume.svg")
        color: root.pal.C3
    }
    MouseArea {
        id: btn
        objectName: "volumeButton"
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        onEntered: volume.buttonEntered()
        onExited: volume.buttonLeft()
        onClicked: volume.toggleMute()
    }

    // The popup: 37 x 145 above the button, its visible box ending 10 above,
    // in the window's overlay (over the pages and outside the bar, which
    // clips its own content), placed when it shows.
    Item {
        id: popup
        objectName: "volumePopup"
        parent: root.Window.window ? root.Window.window.contentItem : root
        visible: volume.popupShown
        width: 37; height: 145
        readonly property point anchor: volume.popupShown
            ? root.mapToItem(parent, (root.width - width) / 2, 0) : Qt.point(0, 0)
        x: anchor.x
        y: anchor.y - height
        z: 1000
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            onEntered: volume.popupEntered()
            onExited: volume.popupLeft()
        }
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: 10
            radius: 34
            color: root.pal.BG2
            border.width: 1
            border.color: "#1A000000"
            Item {
                id: slider
                objectName: "volumeSlider"
                anchors.fill: parent
                anchors.topMargin: 12; anchors.bottomMargin: 12
                readonly property real value: volume.shownVolume
                Rectangle {
                    width: 5; radius: 2.5
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: parent.height
                    color: root.pal.MD2
                }
                Rectangle {
                    width: 5; radius: 2.5
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    height: parent.height * slider.value / 100
                    color: root.pal.B2
                }
                Rectangle {
                    width: 9; height: 9; radius: 4.5
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: parent.height * (1 - slider.value / 100) - 4.5
                    color: root.pal.B2
                }
                // Presses and drags only: the popup's own area keeps the
                // hover, so entering the slider is no leaving of the popup.
                MouseArea {
                    objectName: "volumeSliderArea"
                    anchors.fill: parent
                    anchors.margins: -6
                    function valueAt(y) { return Math.round(Math.max(0, Math.min(100, (1 - (y - 6) / slider.height) * 100))) }
                    onPressed: (m) => volume.sliderMoved(valueAt(m.y))
                    onPositionChanged: (m) => { if (pressed) volume.sliderMoved(valueAt(m.y)) }
                }
            }
        }
    }
}

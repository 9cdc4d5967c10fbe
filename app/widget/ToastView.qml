import QtQuick

// The one toast (the "toast" model): the message in a fully rounded box of
// its background colour, or the caller's own view (toast.customView) at its
// own size in the box's place, placed by its gravity and modal flag.
Item {
    id: overlay
    objectName: "toastOverlay"
    readonly property var place: commonWidget.toastPlacement(toast.modal, toast.gravity, height)

    Item {
        id: band
        objectName: "toastBand"
        visible: toast.showing
        x: 0
        y: overlay.place.bandTop
        width: overlay.width
        height: overlay.place.bandHeight

        // The caller's view takes its own taps (the album notice dismisses
        // itself on one).
        Loader {
            id: custom
            objectName: "toastCustom"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: -20
            active: band.visible && toast.customView.toString() !== ""
            source: active ? toast.customView : ""
        }

        Rectangle {
            id: box
            objectName: "toastBox"
            visible: !custom.active
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: -20
            width: Math.min(message.implicitWidth, overlay.width - 96) + 48
            height: Math.max(32, message.implicitHeight + 24)
            radius: height / 2
            color: Qt.rgba(((toast.backgroundColor >> 16) & 255) / 255, ((toast.backgroundColor >> 8) & 255) / 255,
                           (toast.backgroundColor & 255) / 255, ((toast.backgroundColor >>> 24) & 255) / 255)
            Text {
                id: message
                textFormat: Text.PlainText
                anchors.centerIn: parent
                width: Math.min(implicitWidth, overlay.width - 96)
                text: toast.text
                wrapMode: Text.Wrap
                font.pixelSize: 15
                color: Qt.rgba(((toast.textColor >> 16) & 255) / 255, ((toast.textColor >> 8) & 255) / 255,
                               (toast.textColor & 255) / 255, ((toast.textColor >>> 24) & 255) / 255)
            }
            // A box that is not modal takes the taps on it.
            MouseArea {
                anchors.fill: parent
                enabled: overlay.place.takesTaps
                visible: enabled
            }
        }
    }
}

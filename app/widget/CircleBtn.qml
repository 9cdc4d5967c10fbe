import QtQuick

// The round icon button (circleBtn): `size` (33 when not given) wide and
// high, hover radius size / 2 (17 when not given), hover colour MD4 unless
// given. A single click acts once the double-click interval has passed
// without a second click; a double click does nothing. A drag that starts
// on it stays on it, so it never moves the window.
Item {
    id: btn
    property var size
    property color hoverColor: appRoot.colors.MD4
    default property alias content: holder.data
    signal tapped()

    readonly property var geometry: commonWidget.circleBtn(size)
    width: geometry.size
    height: geometry.size

    Rectangle {
        anchors.fill: parent
        radius: btn.geometry.radius
        color: hover.hovered ? btn.hoverColor : "transparent"
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    HoverHandler {
        id: hover
    }
    // The single tap waits for the double-click interval.
    Timer {
        id: singleTap
        interval: Qt.styleHints.mouseDoubleClickInterval
        onTriggered: btn.tapped()
    }
    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: {
            if (tapCount === 1)
                singleTap.restart()
            else
                singleTap.stop()
        }
    }
    DragHandler {
        target: null
        grabPermissions: PointerHandler.CanTakeOverFromAnything
    }
}

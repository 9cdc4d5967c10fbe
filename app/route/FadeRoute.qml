import QtQuick

// A page shown over what lies below (not opaque), fading in from 0.1 to 1.0
// over 300 ms along the fast-out-slow-in curve, and out the same way on
// close(); `closed` once it has gone. The settings pop-up menu opens in one.
Item {
    id: route
    objectName: "fadeRoute"
    readonly property string routeName: "SettingPopupMenu"
    property bool shown: false
    default property alias page: holder.data
    signal closed()
    visible: opacity > 0.1 || shown
    opacity: shown ? 1.0 : 0.1
    Behavior on opacity {
        NumberAnimation {
            id: fade
            duration: 300
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.4, 0.0, 0.2, 1.0, 1.0, 1.0]
            // A fade turned round half way stops and starts again: only its
            // end at the faint value is the close.
            onRunningChanged: if (!running && !route.shown && route.opacity <= 0.1) route.closed()
        }
    }
    Item { id: holder; anchors.fill: parent }
    function open() { shown = true }
    function close() { shown = false }
}

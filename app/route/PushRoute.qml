import QtQuick

// A page that slides in from one full width to the right over 300 ms along
// the fast-out-slow-in curve, and back out on close(); `closed` once it has
// gone. Not opaque: what lies below stays drawn. The about page opens in
// one.
Item {
    id: route
    objectName: "pushRoute"
    readonly property string routeName: "SettingPageAbout"
    property bool shown: false
    default property alias page: holder.data
    signal closed()
    clip: true
    visible: shown || slide.running
    Item {
        id: holder
        width: route.width
        height: route.height
        x: route.shown ? 0 : route.width
        Behavior on x {
            NumberAnimation {
                id: slide
                duration: 300
                easing.type: Easing.Bezier
                easing.bezierCurve: [0.4, 0.0, 0.2, 1.0, 1.0, 1.0]
                // A slide turned round half way stops and starts again:
                // only its end out at the right is the close.
                onRunningChanged: if (!running && !route.shown && holder.x >= route.width) route.closed()
            }
        }
    }
    function open() { shown = true }
    function close() { shown = false }
}

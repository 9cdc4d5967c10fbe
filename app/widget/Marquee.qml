import QtQuick
import Lirra.Widgets

// A one-line text that scrolls sideways without end: the text, a gap, the
// text again, in a list the user cannot scroll. Hovering pauses it.
Item {
    id: marquee
    property string text: ""
    readonly property string shown: commonWidget.shownText(text)
    property font font
    property color color: appRoot.colors.C1
    // The artists' variant of the player bar (its room is given).
    property bool artists: false
    property real widgetWidth: width
    readonly property alias running: controller.running
    implicitHeight: first.implicitHeight
    clip: true

    MarqueeController {
        id: controller
        artists: marquee.artists
        // The list's visible width: a jump then moves back by exactly one
        // copy of the text and its gap, to the same picture.
        measuredWidth: marquee.artists ? marquee.widgetWidth : flick.width
        maxExtent: flick.contentWidth > 0 ? Math.max(0, flick.contentWidth - flick.width) : -1
        position: flick.contentX
        onJumpTo: (x) => { anim.stop(); flick.contentX = x }
        onAnimateTo: (x, ms) => { anim.to = x; anim.duration = ms; anim.restart() }
    }
    Flickable {
        id: flick
        objectName: "marqueeList"
        anchors.fill: parent
        // The gap takes a new width once the bindings have settled.
        onWidthChanged: Qt.callLater(controller.rebuilt)
        interactive: false
        contentWidth: row.width
        contentHeight: height
        Row {
            id: row
            height: flick.height
            Text { id: first; textFormat: Text.PlainText; text: marquee.shown; font: marquee.font; color: marquee.color
                   anchors.verticalCenter: parent.verticalCenter }
            Item { objectName: "marqueeGap"; width: controller.gapWidth; height: 1 }
            Text { textFormat: Text.PlainText; text: marquee.shown; font: marquee.font; color: marquee.color
                   anchors.verticalCenter: parent.verticalCenter }
        }
        NumberAnimation { id: anim; target: flick; property: "contentX"; easing.type: Easing.Linear }
    }
    HoverHandler {
        onHoveredChanged: hovered ? controller.pause() : controller.startTimer()
    }
    // After the first frame and one more loop turn.
    Component.onCompleted: Qt.callLater(() => { controller.rebuilt(); controller.startTimer() })
}

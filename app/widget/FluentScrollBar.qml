import QtQuick
import Lirra.Widgets

// The thin scrollbar of content that scrolls vertically (content that
// scrolls sideways gets none): 3 thick, corners of 1.5, a thumb at least 18
// long, no margins. It shows only while the content scrolls: it fades in
// over 250 ms and goes 1200 ms after the scrolling stopped. Place it along
// the right edge of its Flickable.
Item {
    id: bar
    objectName: "fluentScrollBar"
    property Flickable flickable
    property color color: "#66888888"
    readonly property bool scrollable: !!flickable && flickable.contentHeight > flickable.height
    readonly property alias shown: state.shown
    width: 3
    visible: scrollable && opacity > 0
    opacity: state.shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 250 } }

    FluentScrollbarState {
        id: state
        scrolling: !!bar.flickable && bar.flickable.movingVertically
    }
    Connections {
        target: bar.flickable
        function onContentYChanged() { state.nudge() }
    }
    Rectangle {
        objectName: "fluentScrollThumb"
        width: 3
        radius: 1.5
        color: bar.color
        readonly property real ratio: bar.flickable ? Math.min(1, bar.flickable.visibleArea.heightRatio) : 1
        height: Math.max(18, bar.height * ratio)
        y: bar.flickable ? Math.max(0, Math.min(bar.height - height,
                                                bar.flickable.visibleArea.yPosition * (bar.height - height) / Math.max(0.0001, 1 - ratio)))
                         : 0
    }
}

import QtQuick
import Lirra.Views 1.0

// The progress line along the bar's bottom edge. PlayProgressModel decides
// when to seek; this draws the played part, the preview's range and marker,
// and the thumb, and forwards the pointer.
Item {
    id: root
    property bool hot: false
    property color playedColor
    property color thumbColor
    property color markerColor
    property real trackHeight: 3
    readonly property bool dragging: model.dragCount >= 2
    signal dragStateChanged(bool dragging)
    signal dragUpdate(double value, double position, double length)
    readonly property real thumbRadius: 4.5
    readonly property alias model: progress
    height: 12

    PlayProgressModel {
        id: progress
        onDragStateChanged: (d) => root.dragStateChanged(d)
        onDragUpdate: (v, p, l) => root.dragUpdate(v, p, l)
    }

    // The track: the slider's width less the thumb, vertically at the bottom.
    Item {
        id: track
        x: root.thumbRadius
        width: root.width - 2 * root.thumbRadius
        height: root.trackHeight
        anchors.bottom: parent.bottom
        readonly property real shift: width * progress.previewStartFraction
        readonly property real thumbX: width * progress.progress
        Rectangle {
            objectName: "playedTrack"
            x: track.shift
            width: Math.max(0, track.thumbX - track.shift)
            height: parent.height
            color: root.playedColor
        }
        Rectangle {
            objectName: "previewMarker"
            visible: progress.previewEndFraction > 0
            x: track.width * progress.previewEndFraction + 1 - track.x + root.thumbRadius
            width: root.trackHeight; height: root.trackHeight
            color: root.markerColor
        }
        Rectangle {
            objectName: "thumb"
            width: 2 * root.thumbRadius; height: width; radius: root.thumbRadius
            x: track.thumbX - root.thumbRadius
            anchors.verticalCenter: parent.verticalCenter
            color: root.thumbColor
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: progress.hasLength
        preventStealing: true
        function valueAt(x) { return Math.max(0, Math.min(1, (x - track.x) / track.width)) }
        onPressed: (m) => progress.change(valueAt(m.x))
        onPositionChanged: (m) => { if (pressed) progress.change(valueAt(m.x)) }
        onReleased: progress.changeEnd()
    }
}

import QtQuick
import Lirra.Views 1.0

// A 312 x 282 speech bubble with its arrow on the left: the outline filled
// with the background colour, the same outline stroked, and the child
// centred inside the padding (arrow height + inner padding on the left).
Item {
    id: bubble
    property color backgroundColor: "white"
    property color strokeColor: "transparent"
    property real arrowHeight: 8
    property real arrowAngle: 120
    property real radius: 18
    property real length: 75
    property real innerPadding: 0
    default property alias content: holder.data
    width: 312; height: 282

    BubbleCanvas {
        id: fill
        anchors.fill: parent
        arrowHeight: bubble.arrowHeight; arrowAngle: bubble.arrowAngle
        radius: bubble.radius; length: bubble.length; innerPadding: bubble.innerPadding
        color: bubble.backgroundColor
    }
    BubbleCanvas {
        anchors.fill: parent
        arrowHeight: bubble.arrowHeight; arrowAngle: bubble.arrowAngle
        radius: bubble.radius; length: bubble.length; innerPadding: bubble.innerPadding
        color: bubble.strokeColor
        stroke: true
    }
    // The child is centred in the padded box.
    Item {
        id: holder
        anchors.fill: parent
        onChildrenChanged: {
            for (var i = 0; i < children.length; ++i) children[i].anchors.centerIn = holder
        }
        anchors.leftMargin: fill.usedArrowHeight + fill.usedInnerPadding
        anchors.topMargin: fill.usedInnerPadding
        anchors.rightMargin: fill.usedInnerPadding
        anchors.bottomMargin: fill.usedInnerPadding
    }
}

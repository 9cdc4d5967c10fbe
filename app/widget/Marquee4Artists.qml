import QtQuick
import Qt5Compat.GraphicalEffects
import Lirra.Widgets

// The player bar's artist line when it does not fit its room: the artists
// (links joined by " & "), a gap of 0.2 of the room, the artists again,
// scrolling sideways without end in a box 22 high with 2 of right padding,
// its right fifth fading out. Hovering pauses it; the names stay links
// while they move.
Item {
    id: marquee
    objectName: "marquee4Artists"
    // [{name}], in order.
    property var artists: []
    property font font
    property color color: appRoot.colors.C3
    // The room the bar gives the line.
    property real widgetWidth: width
    readonly property alias running: controller.running
    signal artistTapped(int index)
    width: widgetWidth
    height: 22

    component Names: Row {
        Repeater {
            model: marquee.artists
            delegate: Row {
                required property var modelData
                required property int index
                Text {
                    textFormat: Text.PlainText
                    text: index > 0 ? " & " : ""
                    font: marquee.font
                    color: marquee.color
                }
                Text {
                    textFormat: Text.PlainText
                    text: commonWidget.shownText(modelData.name || "")
                    font: marquee.font
                    color: marquee.color
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: marquee.artistTapped(index)
                    }
                }
            }
        }
    }

    MarqueeController {
        id: controller
        artists: true
        measuredWidth: marquee.widgetWidth
        maxExtent: flick.contentWidth > 0 ? Math.max(0, flick.contentWidth - flick.width) : -1
        position: flick.contentX
        onJumpTo: (x) => { anim.stop(); flick.contentX = x }
        onAnimateTo: (x, ms) => { anim.to = x; anim.duration = ms; anim.restart() }
    }
    Item {
        id: content
        anchors.fill: parent
        anchors.rightMargin: 2
        // Drawn through the mask and still live, so the names take clicks.
        // The software renderer draws no mask: there the list ends at its
        // clip, without the fade.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask { maskSource: fade }
        Flickable {
            id: flick
            objectName: "marquee4ArtistsList"
            anchors.fill: parent
            interactive: false
            clip: true
            contentWidth: row.width
            contentHeight: height
            Row {
                id: row
                height: flick.height
                Names { anchors.verticalCenter: parent.verticalCenter }
                Item { width: marquee.widgetWidth * 0.2; height: 1 }
                Names { anchors.verticalCenter: parent.verticalCenter }
            }
            NumberAnimation { id: anim; target: flick; property: "contentX"; easing.type: Easing.Linear }
        }
    }
    LinearGradient {
        id: fade
        anchors.fill: content
        visible: false
        start: Qt.point(0, 0)
        end: Qt.point(width, 0)
        gradient: Gradient {
            GradientStop { position: 0.0; color: "black" }
            GradientStop { position: 0.8; color: "black" }
            GradientStop { position: 1.0; color: "transparent" }
        }
    }
    HoverHandler {
        onHoveredChanged: hovered ? controller.pause() : controller.startTimer()
    }
    // After the first frame.
    Component.onCompleted: Qt.callLater(controller.startTimer)
}

import QtQuick
import Qt5Compat.GraphicalEffects

// buildShaderMarqueeText: a title that stays plain and left-aligned while it
// fits and scrolls (Marquee) once it is at least as wide as its room; 22
// high, right padding 2, its right fifth fading out (under OpenGL: the
// software renderer draws no mask, there the text ends at its clip).
Item {
    id: box
    property string text: ""
    property font font
    property color color: appRoot.colors.C1
    height: 22
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
    readonly property bool shaders: GraphicsInfo.api !== GraphicsInfo.Unknown && !software

    readonly property string shown: commonWidget.shownText(box.text)
    TextMetrics { id: metrics; text: box.shown; font: box.font }
    readonly property bool scrolls: commonWidget.shouldScroll(metrics.advanceWidth, width - 2)

    Item {
        id: content
        anchors.fill: parent
        anchors.rightMargin: 2
        visible: box.software
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            visible: !box.scrolls
            text: box.shown
            font: box.font
            color: box.color
            elide: Text.ElideNone
            clip: true
        }
        Loader {
            anchors.fill: parent
            active: box.scrolls
            sourceComponent: Marquee { text: box.shown; font: box.font; color: box.color }
        }
    }
    // The fade, made only where masks draw.
    Loader {
        anchors.fill: content
        active: box.shaders
        sourceComponent: Item {
            LinearGradient {
                id: fade
                anchors.fill: parent
                visible: false
                start: Qt.point(0, 0)
                end: Qt.point(width, 0)
                gradient: Gradient {
                    GradientStop { position: 0.0; color: "black" }
                    GradientStop { position: 0.8; color: "black" }
                    GradientStop { position: 1.0; color: "transparent" }
                }
            }
            OpacityMask {
                anchors.fill: parent
                source: content
                maskSource: fade
            }
        }
    }
}

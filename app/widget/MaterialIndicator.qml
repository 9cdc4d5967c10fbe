import QtQuick
import QtQuick.Shapes

// The rounded bar under the selected tab (MaterialIndicator): placed by
// commonWidget.indicatorRect inside the tab this item fills.
Item {
    id: tab
    property real barHeight: 4
    property real horizontalPadding: 5
    property real barWidth: 0
    property real topLeftRadius: 5
    property real topRightRadius: 5
    property real bottomLeftRadius: 5
    property real bottomRightRadius: 5
    property color color: "#FF00F49B"
    readonly property var bar: commonWidget.indicatorRect(width, height, barHeight, horizontalPadding, barWidth)

    Shape {
        objectName: "indicatorBar"
        x: tab.bar.x
        y: tab.bar.y
        width: tab.bar.width
        height: tab.bar.height
        ShapePath {
            strokeWidth: 0
            strokeColor: "transparent"
            fillColor: tab.color
            readonly property real w: tab.bar.width
            readonly property real h: tab.bar.height
            readonly property real tl: Math.min(tab.topLeftRadius, w / 2, h / 2)
            readonly property real tr: Math.min(tab.topRightRadius, w / 2, h / 2)
            readonly property real bl: Math.min(tab.bottomLeftRadius, w / 2, h / 2)
            readonly property real br: Math.min(tab.bottomRightRadius, w / 2, h / 2)
            startX: tl; startY: 0
            PathLine { x: w - tr; y: 0 }
            PathArc { x: w; y: tr; radiusX: tr; radiusY: tr }
            PathLine { x: w; y: h - br }
            PathArc { x: w - br; y: h; radiusX: br; radiusY: br }
            PathLine { x: bl; y: h }
            PathArc { x: 0; y: h - bl; radiusX: bl; radiusY: bl }
            PathLine { x: 0; y: tl }
            PathArc { x: tl; y: 0; radiusX: tl; radiusY: tl }
        }
    }
}

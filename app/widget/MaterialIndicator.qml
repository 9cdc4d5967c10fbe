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
            id: path
            strokeWidth: 0
            strokeColor: "transparent"
            fillColor: tab.color
            readonly property real w: tab.bar.width
            readonly property real h: tab.bar.height
            readonly property real tl: Math.min(tab.topLeftRadius, w / 2, h / 2)
            readonly property real tr: Math.min(tab.topRightRadius, w / 2, h / 2)
            readonly property real bl: Math.min(tab.bottomLeftRadius, w / 2, h / 2)
            readonly property real br: Math.min(tab.bottomRightRadius, w / 2, h / 2)
            startX: path.tl; startY: 0
            PathLine { x: path.w - path.tr; y: 0 }
            PathArc { x: path.w; y: path.tr; radiusX: path.tr; radiusY: path.tr }
            PathLine { x: path.w; y: path.h - path.br }
            PathArc { x: path.w - path.br; y: path.h; radiusX: path.br; radiusY: path.br }
            PathLine { x: path.bl; y: path.h }
            PathArc { x: 0; y: path.h - path.bl; radiusX: path.bl; radiusY: path.bl }
            PathLine { x: 0; y: path.tl }
            PathArc { x: path.tl; y: 0; radiusX: path.tl; radiusY: path.tl }
        }
    }
}

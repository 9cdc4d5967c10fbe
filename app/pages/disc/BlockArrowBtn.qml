import QtQuick

// A paging arrow of a discover block's row: shows while the mouse is over
// the row (shown), brighter while the mouse is over the arrow; a tap pages.
Item {
    id: arrow
    property bool rightSide: true
    property bool shown: false
    signal tapped(bool toRight)
    width: 34
    Image {
        anchors.centerIn: parent
        width: 28; height: 28
        visible: arrow.shown
        opacity: hover.hovered ? 1.0 : 0.7
        source: "qrc:/lirra/assets/images/disc/icon_block_" + (arrow.rightSide ? "right" : "left") + ".svg"
    }
    HoverHandler { id: hover }
    TapHandler { enabled: arrow.shown; onTapped: arrow.tapped(arrow.rightSide) }
}

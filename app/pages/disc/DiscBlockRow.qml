import QtQuick

// The row of a discover block: the left arrow, the horizontal list of cards
// (itemWidth wide, gap apart), the right arrow. The row follows the
// block's scroll requests and reports the mouse over it.
Item {
    id: row
    property var block
    property Component card
    property int count: 0
    readonly property alias list: listView
    height: block ? block.itemHeight : 0

    HoverHandler { onHoveredChanged: if (row.block) row.block.rowHover = hovered }

    ListView {
        id: listView
        objectName: "blockRow"
        anchors.fill: parent
        anchors.leftMargin: 34
        anchors.rightMargin: 34
        orientation: ListView.Horizontal
        interactive: false
        clip: true
        spacing: row.block ? row.block.gap : 0
        model: row.count
        delegate: Loader {
            required property int index
            width: row.block.itemWidth
            height: row.block.itemHeight
            sourceComponent: row.card
            onLoaded: item.cardIndex = index
        }
        Component.onCompleted: if (row.block) row.block.setRowAttached(true)
        Component.onDestruction: if (row.block) row.block.setRowAttached(false)
        NumberAnimation {
            id: scrollAnim
            target: listView
            property: "contentX"
            easing.type: Easing.OutCubic
        }
    }
    Connections {
        target: row.block ? row.block : null
        ignoreUnknownSignals: true
        function onScrollRequested(x, durationMs) {
            scrollAnim.stop()
            scrollAnim.to = x + listView.originX
            scrollAnim.duration = durationMs
            scrollAnim.start()
        }
        function onJumpRequested(x) {
            scrollAnim.stop()
            listView.contentX = x + listView.originX
        }
    }
    BlockArrowBtn {
        objectName: "blockArrowLeft"
        rightSide: false
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        shown: row.block ? row.block.rowHover : false
        onTapped: row.block.clickArrow(false)
    }
    BlockArrowBtn {
        objectName: "blockArrowRight"
        rightSide: true
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        shown: row.block ? row.block.rowHover : false
        onTapped: row.block.clickArrow(true)
    }
}

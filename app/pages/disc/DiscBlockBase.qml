import QtQuick
import Lirra.Views 1.0

// The frame of one discover block: it fits the block's row to the shared
// inner width, shows only while the block is drawn and keeps the block's
// bottom margin under its content. The ranking, AI playlist and playlist
// blocks draw inside it.
Item {
    id: base
    property var block
    // The height of what the block draws.
    property real contentHeight: 0
    readonly property real fitWidth: innerSize.innerWidth
    onFitWidthChanged: if (block) block.setInnerWidth(fitWidth)
    onBlockChanged: if (block) block.setInnerWidth(fitWidth)
    visible: block ? block.drawn : false
    height: visible ? contentHeight + block.bottomMargin : 0
}

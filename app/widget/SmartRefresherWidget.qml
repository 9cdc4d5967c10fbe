import QtQuick
import Lirra.Widgets

// A list that loads more when pulled past its end, with the footer of its
// RefreshController (always shown, footerHeight high; sideways lists get a
// vertical footer, one character per line).
ListView {
    id: list
    required property RefreshController controller
    property real footerHeight: 60
    orientation: controller.isVertical ? ListView.Horizontal : ListView.Vertical
    boundsBehavior: Flickable.DragOverBounds

    readonly property real overshoot: controller.isVertical ? contentX + width - contentWidth
                                                            : contentY + height - contentHeight
    onOvershootChanged: {
        if (!dragging) return
        if (overshoot > 55) controller.pulledPastEnd(false)
        else controller.pullCancelled()
    }
    onDraggingChanged: {
        if (dragging) return
        if (overshoot > 55) controller.pulledPastEnd(true)
        else controller.pullCancelled()
    }
    onAtYEndChanged: if (atYEnd && !controller.isVertical && !dragging && count > 0) controller.pulledPastEnd(true)

    footer: Item {
        width: list.controller.isVertical ? 55 : list.width
        height: list.controller.isVertical ? list.height : list.footerHeight
        Text {
            textFormat: Text.PlainText
            objectName: "refresherFooter"
            anchors.centerIn: parent
            text: list.controller.footerText
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            color: appRoot.colors.C3
        }
        TapHandler { onTapped: list.controller.footerTapped() }
    }
}

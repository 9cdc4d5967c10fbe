import QtQuick

// Fits a page to the window's width (the "innerSize" rule): side space on
// the left, side space + 9 on the right; with ownFrame the page sits on the
// theme's page background. Inactive, it passes its page through unpadded.
Item {
    id: wrapperItem
    property bool active: true
    property bool ownFrame: false
    default property alias content: holder.data

    Rectangle {
        anchors.fill: parent
        visible: wrapperItem.active && wrapperItem.ownFrame
        color: appRoot.pageBackground
    }
    Item {
        id: holder
        anchors.fill: parent
        anchors.leftMargin: wrapperItem.active ? innerSize.leftSpace : 0
        anchors.rightMargin: wrapperItem.active ? innerSize.rightSpace : 0
    }
}

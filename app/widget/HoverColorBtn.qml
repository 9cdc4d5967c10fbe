import QtQuick

// The rounded hover button (hoverColorBtn): radius 16 and the look's hover
// colour unless given; colour changes animate over 200 ms. Drags pass
// through it.
Item {
    id: btn
    property var radius
    property var hoverColor
    default property alias content: holder.data
    signal tapped()
    readonly property var style: commonWidget.hoverColorBtn(radius, hoverColor)
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Rectangle {
        anchors.fill: parent
        radius: btn.style.radius
        color: hover.hovered ? btn.style.hoverColor : "transparent"
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    Item { id: holder; anchors.fill: parent }
    HoverHandler { id: hover }
    TapHandler { onTapped: btn.tapped() }
}

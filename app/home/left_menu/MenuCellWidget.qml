import QtQuick
import Lirra.Views 1.0

// One entry of the left menu: 166 x 35, fully rounded, the icon (tinted)
// and the label. The whole cell is the tap target.
Rectangle {
    id: cell
    property var item
    property bool selected: false
    property var menu
    objectName: "menuCell_" + (item ? item.routeName : "")
    width: 166
    height: 35
    radius: height / 2
    color: selected || hover.hovered ? appRoot.colors.MD4 : menu.cellSurface
    Behavior on color { ColorAnimation { duration: 200 } }

    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        spacing: 10
        TintedIcon {
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            source: cell.item ? cell.item.iconUrl : ""
            color: cell.item ? cell.item.color : "black"
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: cell.item ? cell.item.label : ""
            font.pixelSize: 14
            font.weight: cell.selected ? Font.Medium : Font.Normal
            color: cell.item ? cell.item.color : "black"
        }
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: cell.menu.choose(cell.item.routeName) }
}

import QtQuick
import Lirra.Views 1.0

// An icon button with two pictures: the selected one and the other, each
// tinted. With hoverSize it is a round hover button of that size; without,
// a plain button with padding. pressed(selected) reports the flag as it was;
// the caller changes it. Without hasAction presses are ignored.
Item {
    id: btn
    property bool selected: false
    property string selectedImage: ""
    property string image: ""
    property color selectedTint: appRoot.colors.C1
    property color tint: appRoot.colors.C3
    property real iconWidth: 20
    property real iconHeight: 20
    property real padding: 0
    property var hoverSize
    property bool hasAction: false
    signal pressed(bool selected)

    width: hoverSize !== undefined ? hoverSize : iconWidth + 2 * padding
    height: hoverSize !== undefined ? hoverSize : iconHeight + 2 * padding

    Item {
        id: picture
        anchors.centerIn: parent
        width: btn.iconWidth
        height: btn.iconHeight
        TintedIcon {
            anchors.fill: parent
            source: "qrc:/lirra/assets/images/" + (btn.selected ? btn.selectedImage : btn.image)
            color: btn.selected ? btn.selectedTint : btn.tint
        }
    }
    Loader {
        anchors.fill: parent
        active: btn.hoverSize !== undefined
        sourceComponent: CircleBtn { size: btn.hoverSize; onTapped: if (btn.hasAction) btn.pressed(btn.selected) }
    }
    TapHandler {
        enabled: btn.hoverSize === undefined
        onTapped: if (btn.hasAction) btn.pressed(btn.selected)
    }
}

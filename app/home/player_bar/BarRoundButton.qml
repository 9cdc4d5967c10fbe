import QtQuick
import Lirra.Views 1.0
import "../../widget"

// A round button of the player bar (size 40, hover colour MD4): a tinted
// icon and an optional tooltip over the round icon button, so it acts once
// the double-click interval has passed without a second click, and a double
// click does nothing.
CircleBtn {
    id: rb
    // The bar's palette (its theme colours by role).
    property var pal
    property string icon
    property color tint: pal.C3
    property real iconSize: 26
    property string tip: ""
    signal clicked()
    size: 40
    hoverColor: pal.MD4
    onTapped: rb.clicked()
    TintedIcon {
        anchors.centerIn: parent
        width: rb.iconSize; height: rb.iconSize
        source: "qrc:/lirra/assets/images/" + rb.icon
        color: rb.tint
    }
    HoverHandler { id: rbHover }
    BarTip { visible: rb.tip !== "" && rbHover.hovered; text: rb.tip }
}

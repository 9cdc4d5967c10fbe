import QtQuick
import Lirra.Views 1.0

// One row of a context menu: icon and text, MD4 while hovered, greyed (MD3)
// and inert when disabled.
Item {
    id: row
    property string text
    property string icon
    property bool disabled: false
    property real rowWidth: 160
    readonly property bool hovered: !disabled && hover.hovered
    readonly property var pal: SongViewTheme.colors
    signal tapped()
    width: rowWidth
    height: 36

    Rectangle {
        anchors.fill: parent
        color: row.hovered ? row.pal.MD4 : "transparent"
    }
    readonly property color ink: row.disabled ? row.pal.MD3
                                 : row.hovered ? (SongViewTheme.darkLook ? "white" : "black")
                                               : row.pal.C3
    TintedIcon {
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 20; height: 20
        source: "qrc:/lirra/assets/images/" + row.icon
        color: row.ink
    }
    Text {
        textFormat: Text.PlainText
        objectName: "menuRowText"
        x: 48
        width: row.rowWidth - 28 - 20
        anchors.verticalCenter: parent.verticalCenter
        text: row.text
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 14
        color: row.ink
    }
    HoverHandler {
        id: hover
        enabled: !row.disabled
    }
    TapHandler {
        enabled: !row.disabled
        onTapped: row.tapped()
    }
}

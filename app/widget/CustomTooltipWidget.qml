import QtQuick
import QtQuick.Controls

// The App's tooltip around a child: the message at size 12 in dark grey on
// light grey (radius 4, 6 of space), after 500 ms of rest; a tap closes it.
// The same in the dark and the light look.
Item {
    id: tip
    property string message: ""
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
    }
    HoverHandler {
        id: hover
    }
    TapHandler {
        onTapped: toolTip.hide()
    }
    ToolTip {
        id: toolTip
        visible: hover.hovered && tip.message !== ""
        delay: 500
        text: tip.message
        padding: 6
        contentItem: Text {
            textFormat: Text.PlainText
            text: toolTip.text
            font.pixelSize: 12
            color: "#FF333333"
        }
        background: Rectangle {
            radius: 4
            color: "#FFEEEEEE"
        }
    }
}

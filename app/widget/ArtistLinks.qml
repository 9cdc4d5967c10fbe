import QtQuick

// The artists of a song on one line, as links joined by " & ", within the
// line's width: the name that reaches the end is cut with an ellipsis and
// the names after it are not drawn.
Item {
    id: line
    objectName: "artistLinks"
    // [{name}], in order.
    property var artists: []
    property font font
    property color color: "#99FFFFFF"
    signal artistTapped(int index)
    implicitHeight: names.implicitHeight
    clip: true

    Row {
        id: names
        Repeater {
            model: line.artists
            delegate: Row {
                id: entry
                required property var modelData
                required property int index
                // What is left of the line where this entry starts.
                readonly property real room: Math.max(0, line.width - x)
                visible: room > 0
                Text {
                    id: joint
                    textFormat: Text.PlainText
                    text: entry.index > 0 ? " & " : ""
                    font: line.font
                    color: line.color
                }
                Text {
                    objectName: "artistName"
                    textFormat: Text.PlainText
                    text: commonWidget.shownText(entry.modelData.name || "")
                    width: Math.min(implicitWidth, Math.max(0, entry.room - joint.width))
                    elide: Text.ElideRight
                    font: line.font
                    color: line.color
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: line.artistTapped(entry.index)
                    }
                }
            }
        }
    }
}

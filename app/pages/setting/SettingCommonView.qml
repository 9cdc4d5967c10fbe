import QtQuick
import Lirra.Views 1.0

// One settings row, 58 high: the title, flexible space, the content text
// (hidden when empty) and the trailing control: the right arrow, the
// drop-down icon ("select"), a switch ("switch") or a text ("text").
// A tap anywhere on the row reports tapped(row) with the row item, so that
// an opener can read its window position; no hover or splash colour.
Item {
    id: row
    property string title
    property string content: ""
    // "arrow", "select", "switch" or "text"
    property string trailing: "arrow"
    property bool switchOn: false
    property string trailingText: ""
    signal tapped(Item row)
    width: parent ? parent.width : 0
    height: 58

    Text {
        id: titleText
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, row.width / 2)
        text: row.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 14
        color: appRoot.colors.C1
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: row.content !== ""
            width: Math.min(implicitWidth, row.width / 3)
            text: row.content
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14
            font.weight: Font.Light
            color: appRoot.colors.C1
            opacity: 0.5
        }
        TintedIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: row.trailing === "arrow" || row.trailing === "select"
            width: 16; height: 16
            source: row.trailing === "select" ? "qrc:/lirra/assets/images/setting/user_dropdown.svg"
                                              : "qrc:/lirra/assets/images/setting/icon_nav_right_arrow.svg"
            color: appRoot.colors.C3
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: row.trailing === "text"
            text: row.trailingText
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: appRoot.colors.C1
            opacity: 0.5
        }
        Rectangle {
            objectName: "settingSwitch"
            anchors.verticalCenter: parent.verticalCenter
            visible: row.trailing === "switch"
            width: 36; height: 20; radius: 10
            color: row.switchOn ? "#08F9BF" : appRoot.colors.MD3
            Rectangle {
                width: 16; height: 16; radius: 8
                y: 2
                x: row.switchOn ? parent.width - width - 2 : 2
                color: "#FFFFFF"
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tapped(row)
    }
}

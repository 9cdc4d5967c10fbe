import QtQuick

// The title bar of a web-view window (its own engine instance).
Item {
    id: root
    objectName: "titleBarPage"
    property string titleText: ""

    Rectangle {
        anchors.fill: parent
        color: "#F3F4F8"
    }
    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: root.titleText
        color: "#000000"
    }
}

import QtQuick

// The tooltip of the player bar's buttons: a dark label centred above its
// parent.
Rectangle {
    property alias text: t.text
    anchors.bottom: parent.top
    anchors.bottomMargin: 4
    anchors.horizontalCenter: parent.horizontalCenter
    width: t.implicitWidth + 12; height: t.implicitHeight + 6
    radius: 4
    color: "#E6393939"
    z: 10
    Text { id: t; textFormat: Text.PlainText; anchors.centerIn: parent; color: "white"; font.pixelSize: 12 }
}

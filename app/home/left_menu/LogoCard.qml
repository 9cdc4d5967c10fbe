import QtQuick

// The logo at the top of the left menu (89 x 25, left-aligned).
Item {
    id: card
    objectName: "logoCard"
    property string logo
    width: 166
    height: 90
    Image {
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 89
        height: 25
        source: card.logo
        sourceSize: Qt.size(178, 50)
    }
}

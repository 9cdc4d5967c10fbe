import QtQuick
import QtQuick.Controls

// The loading view: a turning indicator, 56 wide, centred on its background.
Rectangle {
    property color loadingBkColor: "transparent"
    color: loadingBkColor
    BusyIndicator {
        anchors.centerIn: parent
        width: 56
        height: 56
        running: parent.visible
    }
}

import QtQuick
import Lirra.Views 1.0

// The layer of one open sub-menu in a flyout page, placed beside its row
// (FlyoutLayout.subMenuPosition) and at most 500 high.
Item {
    id: layer
    objectName: "subMenuLayer"
    property Item flyoutPage
    property rect rowRect
    property var entries: []
    property real rowWidth: 160
    signal triggered(string key, int index)
    anchors.fill: parent

    MenuCustom {
        id: sub
        objectName: "subMenu"
        entries: layer.entries
        rowWidth: layer.rowWidth
        flyoutPage: layer.flyoutPage
        maxHeight: 500
        readonly property point place: FlyoutLayout.subMenuPosition(Qt.size(layer.width, layer.height),
                                                                    Qt.size(width, height), layer.rowRect)
        x: place.x
        y: place.y
        onTriggered: (key, index) => layer.triggered(key, index)
        MouseArea { anchors.fill: parent; z: -1; acceptedButtons: Qt.AllButtons }
    }
}

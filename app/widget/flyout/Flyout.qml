import QtQuick
import Lirra.Views 1.0

// The overlay page of one flyout, over the whole window: a transparent
// layer that closes it on any press, the flyout content placed left of its
// anchor (FlyoutLayout), and the layers of its open sub-menus above. Escape
// closes it. Made by the opener (PopPlaylistMenu.qml) inside the window's
// overlay; closing destroys the page with every sub-menu.
Item {
    id: page
    objectName: "flyoutPage"
    // The anchor's rectangle in the page's coordinates.
    property rect anchorRect
    property Component content
    // Where sub-menus put their layers.
    readonly property Item layers: layerHost
    signal closed()
    anchors.fill: parent
    focus: true
    z: 1000

    function close() {
        if (!visible) return
        visible = false
        closed()
        destroy()
    }

    Keys.onEscapePressed: close()
    Component.onCompleted: forceActiveFocus()

    MouseArea {
        objectName: "flyoutBarrier"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: page.close()
    }

    Loader {
        id: body
        objectName: "flyoutContent"
        sourceComponent: page.content
        readonly property point target: FlyoutLayout.targetOffset(page.anchorRect)
        readonly property point place: FlyoutLayout.flyoutPosition(Qt.size(page.width, page.height),
                                                                   Qt.size(width, height),
                                                                   target, page.anchorRect.height)
        x: place.x
        y: place.y
        // Presses on the flyout stay on it.
        MouseArea { anchors.fill: parent; z: -1; acceptedButtons: Qt.AllButtons }
    }

    Item {
        id: layerHost
        anchors.fill: parent
    }
}

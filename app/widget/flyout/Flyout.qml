import QtQuick
import Lirra.Views 1.0

// The overlay page of one flyout, over the whole window: a transparent
// layer that closes it on any press, the flyout content placed left of its
// anchor (FlyoutLayout), and the layers of its open sub-menus above. Escape
// closes it. Made by the opener (PopPlaylistMenu.qml) inside the window's
// overlay; closing destroys the page with every sub-menu and gives the
// keyboard focus back to where it was.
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

    // The item that had the keyboard focus when the flyout opened (the main
    // page's key handler, which takes the space key); closing gives it back.
    property Item returnFocusTo: null

    function close() {
        if (!visible) return
        visible = false
        if (returnFocusTo) returnFocusTo.forceActiveFocus()
        closed()
        destroy()
    }

    Keys.onEscapePressed: close()
    Component.onCompleted: {
        returnFocusTo = Window.activeFocusItem
        forceActiveFocus()
    }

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

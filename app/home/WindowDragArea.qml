import QtQuick

// A drag area that moves the window; a double click maximises or restores
// it. Round buttons inside take their own drags (CircleBtn).
Item {
    id: area
    DragHandler {
        target: null
        grabPermissions: PointerHandler.TakeOverForbidden
        onActiveChanged: if (active) homePage.startWindowDrag()
    }
    TapHandler {
        onDoubleTapped: homePage.toggleMaximize()
    }
}

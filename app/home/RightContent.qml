import QtQuick
import "../route"

// The content area: the left menu, and on its right the navigation bar over
// the content navigator.
Item {
    id: content
    objectName: "rightContent"

    SlotLoader {
        id: leftMenu
        objectName: "leftMenuSlot"
        type: "LeftMenu"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 202
    }

    Item {
        anchors.left: leftMenu.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom

        // The navigation bar moves the window; until its own view is built
        // the place shows the back and forward buttons.
        WindowDragArea {
            id: navBar
            objectName: "navBarSlot"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 86

            SlotLoader {
                id: navBarView
                anchors.fill: parent
                type: "WindowNavigationBar"
            }
            RouteControlButton {
                visible: !navBarView.built
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        ContentNavigatorView {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: navBar.bottom
            anchors.bottom: parent.bottom
        }
    }
}

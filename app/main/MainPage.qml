import QtQuick
import "../home"

// The root of the main window's view tree (DodUrUvara, "appRoot"): the
// focus scope whose key handler takes the space key, and the home window.
FocusScope {
    id: root
    objectName: "mainPage"
    focus: true

    Keys.onPressed: (event) => {
        event.accepted = appRoot.onKeyEvent(event.key, true, event.isAutoRepeat)
    }
    Keys.onReleased: (event) => {
        event.accepted = appRoot.onKeyEvent(event.key, false, event.isAutoRepeat)
    }

    HomePage {
        anchors.fill: parent
    }
}

import QtQuick
import Lirra.Widgets

// The loading view: the loading animation, 56 wide, centred on its
// background; it runs while the view is shown.
Rectangle {
    id: view
    objectName: "loadingView"
    property color loadingBkColor: "transparent"
    color: loadingBkColor
    LoadingAnimation {
        id: anim
        objectName: "loadingAnimation"
        anchors.centerIn: parent
        width: 56
        height: 56
        kind: LoadingAnimation.Loading
        NumberAnimation on progress {
            from: 0; to: 1
            duration: anim.durationMs
            loops: Animation.Infinite
            running: view.visible
        }
    }
}

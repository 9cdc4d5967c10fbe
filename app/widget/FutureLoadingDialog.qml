import QtQuick
import Lirra.Widgets

// The loading dialog: a transparent barrier that swallows clicks, and the
// dialog's loading animation stretched to 80 x 80 in the middle. It is
// closed by its request's end.
Item {
    objectName: "futureLoadingDialog"
    anchors.fill: parent
    MouseArea { anchors.fill: parent; hoverEnabled: true }
    LoadingAnimation {
        id: anim
        objectName: "futureLoadingAnimation"
        anchors.centerIn: parent
        width: 80; height: 80
        kind: LoadingAnimation.FutureLoading
        NumberAnimation on progress {
            from: 0; to: 1
            duration: anim.durationMs
            loops: Animation.Infinite
            running: true
        }
    }
}

import QtQuick

// The loading dialog: a transparent barrier that swallows clicks, and the
// turning indicator in the middle. It is closed by its request's end.
Item {
    objectName: "futureLoadingDialog"
    anchors.fill: parent
    MouseArea { anchors.fill: parent; hoverEnabled: true }
    Rectangle {
        anchors.centerIn: parent
        width: 96; height: 96
        radius: 12
        color: "#99000000"
        LoadingView { anchors.fill: parent; anchors.margins: 20 }
    }
}

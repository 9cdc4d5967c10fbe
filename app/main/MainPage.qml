import QtQuick

// The main page: the root of the main window's view tree. It only declares;
// the models it shows are the providers that Store publishes.
Item {
    id: root
    objectName: "mainPage"

    Rectangle {
        anchors.fill: parent
        color: "#E9EAF0"
    }

    Text {
        objectName: "mainTitle"
        anchors.centerIn: parent
        text: "莉拉音乐"
        font.pixelSize: 28
        color: "#000000"
    }

    // The toast overlay.
    Rectangle {
        visible: toast.showing
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 80
        radius: 8
        width: toastText.implicitWidth + 32
        height: toastText.implicitHeight + 16
        color: "#AA000000"
        Text {
            id: toastText
            anchors.centerIn: parent
            text: toast.text
            color: "#FFFFFF"
        }
    }
}

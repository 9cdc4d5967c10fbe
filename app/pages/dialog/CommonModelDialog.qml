import QtQuick

// The modal frame of a dialog model: a dimmed backdrop whose click closes
// the dialog with "other", the model's body centred, its extra layer on top.
// The back action (Escape) closes it with "Back". Only declares: the model
// decides.
FocusScope {
    id: frame
    objectName: "commonModelDialog"
    required property QtObject model
    anchors.fill: parent
    focus: true
    Keys.onEscapePressed: frame.model.backPressed()

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        MouseArea {
            anchors.fill: parent
            onClicked: frame.model.backdropClicked()
        }
    }

    Loader {
        id: body
        objectName: "dialogBody"
        anchors.centerIn: parent
        Component.onCompleted: setSource(frame.model.bodySource, {"model": frame.model})
        // Clicks inside the body stay there.
        MouseArea {
            anchors.fill: parent
            z: -1
        }
    }

    Loader {
        anchors.fill: parent
        active: frame.model.otherSource.toString() !== ""
        Component.onCompleted: if (active) setSource(frame.model.otherSource, {"model": frame.model})
    }
}

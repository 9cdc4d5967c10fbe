import QtQuick

// The dialogs over the home window (SafeDialogHost's entries, bottom first).
// A dialog view closes itself with dialogHost.close(its route name, result).
Item {
    id: layer
    objectName: "dialogLayer"
    Repeater {
        model: dialogHost.dialogs
        delegate: Loader {
            required property var modelData
            objectName: "dialog_" + modelData.name
            anchors.fill: parent
            Component.onCompleted: setSource(modelData.source, modelData.properties)
        }
    }
}

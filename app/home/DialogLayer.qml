import QtQuick

// The dialogs over the home window (SafeDialogHost's views, bottom first).
// A dialog view closes itself with dialogHost.close(its route name, result).
// A view that leaves in a transition of its own is told `leaving` once its
// dialog has closed and reports `gone` when the transition is over.
Item {
    id: layer
    objectName: "dialogLayer"
    Repeater {
        model: dialogHost.views
        delegate: Loader {
            id: dialog
            required property string name
            required property url source
            required property var properties
            required property bool leaving
            required property bool exitAfterView
            required property int viewId
            objectName: "dialog_" + name
            anchors.fill: parent
            Component.onCompleted: setSource(source, properties)
            Binding {
                target: dialog.item
                property: "leaving"
                value: dialog.leaving
                when: dialog.exitAfterView && dialog.status === Loader.Ready
            }
            Connections {
                target: dialog.exitAfterView ? dialog.item : null
                function onGone() { dialogHost.viewLeft(dialog.viewId) }
            }
            // A view that did not load has no transition to wait for.
            onLeavingChanged: if (leaving && status !== Loader.Ready) dialogHost.viewLeft(viewId)
        }
    }
}

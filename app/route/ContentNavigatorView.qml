import QtQuick
import "../widget"

// The content navigator's view: every route of the stack, of which the
// drawn ones are visible and only the topmost drawn one takes input. A route's page
// comes from its QML file, wrapped as its route says (1 plain, 2 with its
// own frame), and is shown at once or in its route's transition (1 fade,
// 2 push); a popped route plays its exit and then tells the navigator.
Item {
    id: navigatorView
    objectName: "contentNavigator"
    clip: true

    Repeater {
        model: contentNavigator
        delegate: Item {
            id: routeItem
            required property string routeName
            required property string source
            required property int wrapper
            required property string routeText
            required property string parentName
            required property string pageName
            required property var routeArgs
            required property bool shown
            required property bool input
            required property int transition
            required property bool leaving
            required property int entryId
            objectName: "route_" + routeName
            anchors.fill: parent
            visible: shown
            enabled: input

            Component {
                id: pageBody
                Item {
                    InnerSizeConstraintsWindow {
                        anchors.fill: parent
                        active: routeItem.wrapper !== 0
                        ownFrame: routeItem.wrapper === 2
                        Loader {
                            anchors.fill: parent
                            active: routeItem.source !== ""
                            source: routeItem.source
                            // A page takes what it declares of its route's settings.
                            onLoaded: {
                                if ("routeArgs" in item) item.routeArgs = routeItem.routeArgs
                                if ("parentName" in item) item.parentName = routeItem.parentName
                                if ("pageName" in item) item.pageName = routeItem.pageName
                            }
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: routeItem.routeText !== ""
                        anchors.centerIn: parent
                        text: routeItem.routeText
                        color: appRoot.colors.C1
                    }
                }
            }

            Loader {
                anchors.fill: parent
                active: routeItem.transition === 0
                sourceComponent: pageBody
            }
            FadeRoute {
                id: fade
                anchors.fill: parent
                Loader {
                    anchors.fill: parent
                    active: routeItem.transition === 1
                    sourceComponent: pageBody
                }
                onClosed: contentNavigator.finishLeaving(routeItem.entryId)
            }
            PushRoute {
                id: push
                anchors.fill: parent
                Loader {
                    anchors.fill: parent
                    active: routeItem.transition === 2
                    sourceComponent: pageBody
                }
                onClosed: contentNavigator.finishLeaving(routeItem.entryId)
            }
            readonly property Item frame: transition === 1 ? fade : transition === 2 ? push : null
            Component.onCompleted: {
                if (!frame) return
                // A row made while already leaving has nothing to play.
                if (leaving) contentNavigator.finishLeaving(entryId)
                else frame.open()
            }
            onLeavingChanged: if (leaving && frame) frame.close()
        }
    }
}

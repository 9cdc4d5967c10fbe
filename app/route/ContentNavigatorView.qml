import QtQuick
import "../widget"

// The content navigator's view: every route of the stack, of which the
// shown one is drawn. A route's page comes from its QML file, wrapped as its
// route says (1 plain, 2 with its own frame).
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
            objectName: "route_" + routeName
            anchors.fill: parent
            visible: shown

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
}

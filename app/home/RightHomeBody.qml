import QtQuick
import "../route"

// The home body: the pages of the left-menu entries, one visible at a time
// (homeStateModel.index); each is built on its first visit and then kept.
Item {
    id: body
    objectName: "homeBody"
    property var routeArgs
    property string parentName
    property string pageName
    Component.onCompleted: homePage.registerHomeBody(body)

    Repeater {
        model: homeBody.pages
        delegate: Item {
            id: pageItem
            required property var modelData
            objectName: "menuPage_" + modelData.routeName
            anchors.fill: parent
            visible: homeStateModel.index === modelData.index
            readonly property string source: homePage.viewSource(modelData.page)
            readonly property bool built: homeBody.builtPages.indexOf(modelData.routeName) >= 0

            InnerSizeConstraintsWindow {
                anchors.fill: parent
                active: pageItem.modelData.wrapped
                ownFrame: false
                Loader {
                    objectName: "lazyPage_" + pageItem.modelData.routeName
                    anchors.fill: parent
                    active: pageItem.built && pageItem.source !== ""
                    source: pageItem.source
                    onLoaded: {
                        if ("parentName" in item) item.parentName = pageItem.modelData.parentName
                        if ("pageName" in item) item.pageName = pageItem.modelData.pageName
                    }
                }
            }
        }
    }
}

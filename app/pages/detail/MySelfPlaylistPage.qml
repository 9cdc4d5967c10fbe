import QtQuick
import Lirra.Views 1.0

// The page's view: the list frame over its model; the model takes the
// route's list and loads once the route has handed it over.
Item {
    id: root
    objectName: "mySelfPlaylistPage"
    property var routeArgs
    property string parentName
    property string pageName

    MySelfPlaylistPageModel {
        id: page
        // A deleted list closes its own page (which need not be the top one).
        onCloseRequested: contentNavigator.closePage("mySelfPlaylistPage", page.routeArgs)
    }
    BasePlaylistPageView { anchors.fill: parent; page: page }
    Component.onCompleted: Qt.callLater(function() {
        page.routeArgs = root.routeArgs
        page.start()
    })
}

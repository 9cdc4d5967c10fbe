import QtQuick
import Lirra.Views 1.0

// The page's view: the list frame over its model; the model takes the
// route's list and loads once the route has handed it over.
Item {
    id: root
    objectName: "detailRankingPage"
    property var routeArgs
    property string parentName
    property string pageName

    DetailRankingPageModel { id: page }
    BasePlaylistPageView { anchors.fill: parent; page: page }
    Component.onCompleted: Qt.callLater(function() {
        page.routeArgs = root.routeArgs
        page.start()
    })
}

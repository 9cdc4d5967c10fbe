import QtQuick
import Lirra.Views 1.0
import "../../widget"
import "../play_page"

// The "推荐" page: the recommendation stream's loading state, then the play
// page in its compact form. RecommendPageModel decides when to load.
Item {
    id: root
    objectName: "recommendPage"
    property var routeArgs
    property string parentName
    property string pageName

    RecommendPageModel { id: page }

    LoaderContainer {
        anchors.fill: parent
        loaderState: page.loaderState
        pageName: page.pageName
        pSrc: page.pSrc
        onRetry: page.retry()

        PlayPage {
            anchors.fill: parent
            isFullPage: false
        }
    }
}

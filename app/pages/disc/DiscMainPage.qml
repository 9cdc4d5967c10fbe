import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../../widget"

// The discover page: the module index as a column of blocks behind an
// 8-pixel spacer, and the back-to-top button once the page is scrolled.
Item {
    id: root
    objectName: "discMainPage"
    property var routeArgs
    property string parentName
    property string pageName

    DiscMainPageModel { id: page }

    LoaderContainer {
        anchors.fill: parent
        loaderState: page.loaderState
        pSrc: page.pSrc
        onRetry: page.retry()

        Flickable {
            id: scroll
            objectName: "discScroll"
            anchors.fill: parent
            contentWidth: width
            contentHeight: column.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            onContentYChanged: page.setScrollOffset(contentY)
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: column
                width: scroll.width
                Item { width: 1; height: page.hasSpacer ? 8 : 0 }
                Repeater {
                    model: page.blocks
                    delegate: Loader {
                        required property var modelData
                        required property int index
                        objectName: "discBlock_" + index
                        width: column.width
                        source: modelData.kind === 2 ? "DiscRankingBlock.qml"
                              : modelData.kind === 4 ? "DiscAISongListBlock.qml"
                              : "DiscSongListBlock.qml"
                        onLoaded: item.block = modelData
                    }
                }
            }
        }
    }

    Image {
        objectName: "discUpToTop"
        visible: page.showUpToTop
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        width: 48; height: 48
        source: "qrc:/lirra/assets/images/disc/icon_up_to_top.svg"
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: scroll.contentY = 0
        }
    }
}

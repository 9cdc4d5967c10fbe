import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../../../widget"
import "../../common"

// What the playlist, album and artist blocks share (SearchSongListBlock,
// SearchAlbumBlock, SearchArtistBlock): the tab's loading state, then the
// card grid (12 of inset, cards `ratio` wide for their height; playlist and
// album covers play from their play button). A click records it and opens
// the card's page; pulling to the end loads the next page.
Item {
    id: block
    property var view
    property real ratio

    LoaderContainer {
        anchors.fill: parent
        loaderState: block.view.loaderState
        onRetry: block.view.retry()
        emptyView: Component { ClassicalNoDataView { message: "暂无相关内容，换个词试试" } }

        Flickable {
            id: flick
            objectName: "searchCardGrid"
            anchors.fill: parent
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            contentWidth: width
            contentHeight: grid.height + footer.height
            ScrollBar.vertical: ScrollBar {}
            onAtYEndChanged: if (atYEnd && grid.count > 0) block.view.refreshController.pulledPastEnd(true)

            CardGrid {
                id: grid
                cards: block.view.cardGrid
                ratio: block.ratio
                inset: 12
                openCard: function(i) { block.view.clickCard(i) }
            }
            Item {
                id: footer
                y: grid.height
                width: flick.width
                height: 60
                Text {
                    textFormat: Text.PlainText
                    objectName: "refresherFooter"
                    anchors.centerIn: parent
                    text: block.view.refreshController.footerText
                    font.pixelSize: 12
                    color: SongViewTheme.weak
                }
                TapHandler { onTapped: block.view.refreshController.footerTapped() }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../../widget"
import "../common"

// One tab of the playlist square: its loading state, then its playlists in
// the card grid (34 of inset on each side; the cover's play button plays
// the list, a click elsewhere opens it), the load-more footer under them;
// pulling to the end asks for the next page.
Item {
    id: view
    property var tab

    LoaderContainer {
        anchors.fill: parent
        loaderState: view.tab.loaderState
        onRetry: view.tab.retry()

        Flickable {
            id: flick
            objectName: "squareGrid"
            anchors.fill: parent
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            contentWidth: width
            contentHeight: grid.height + footer.height
            ScrollBar.vertical: ScrollBar {}
            onAtYEndChanged: if (atYEnd && grid.count > 0) view.tab.refreshController.pulledPastEnd(true)

            CardGrid {
                id: grid
                cards: view.tab.cardGrid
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
                    text: view.tab.refreshController.footerText
                    font.pixelSize: 12
                    color: SongViewTheme.weak
                }
                TapHandler { onTapped: view.tab.refreshController.footerTapped() }
            }
        }
    }
}

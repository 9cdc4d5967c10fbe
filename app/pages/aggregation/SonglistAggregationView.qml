import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../../widget"

// One tab of the playlist square: its loading state, then its playlists as
// cards (34 of space on each side), the load-more footer under them; the
// grid asks for the next page when it is pulled to its end.
Item {
    id: view
    property var tab

    LoaderContainer {
        anchors.fill: parent
        loaderState: view.tab.loaderState
        onRetry: view.tab.retry()

        GridView {
            id: grid
            objectName: "squareGrid"
            anchors.fill: parent
            anchors.leftMargin: 34
            anchors.rightMargin: 34
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            model: SongListGridModel { id: cards; lists: view.tab.lists }
            readonly property real cardWidth: cards.cardWidth(width + 80)
            readonly property int columns: Math.max(1, Math.round((width + 18) / (cardWidth + 18)))
            cellWidth: width / columns
            cellHeight: cardWidth + 64
            ScrollBar.vertical: ScrollBar {}
            onAtYEndChanged: if (atYEnd && count > 0) view.tab.refreshController.pulledPastEnd(true)
            delegate: Item {
                id: card
                required property int index
                required property string name
                required property string cover
                objectName: "squareCard_" + index
                width: grid.cardWidth
                height: grid.cellHeight
                ImageLoadView {
                    id: pic
                    width: grid.cardWidth
                    height: width
                    radius: 8
                    source: card.cover
                }
                Text {
                    anchors.top: pic.bottom
                    anchors.topMargin: 8
                    width: grid.cardWidth
                    text: card.name
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    color: SongViewTheme.strong
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: cards.open(card.index)
                }
            }
            footer: Item {
                width: grid.width
                height: 60
                Text {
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

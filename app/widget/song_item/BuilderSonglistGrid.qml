import QtQuick
import Lirra.Views 1.0
import ".."

// A grid of list or album cards: 40 of space on each side, cells at most
// 200 wide with 18 between columns and 20 between rows, 11 : 16. A click
// opens the card's page (SongListGridModel.open). No lists: the no-data
// view over the rest of the body.
Item {
    id: grid
    objectName: "songListGrid"
    property alias lists: gridModel.lists
    property real topOffset: 0
    property real bodyHeight: height
    readonly property real cardWidth: gridModel.cardWidth(width)
    readonly property int columns: gridModel.columns(width)
    // The height of all rows of cards.
    readonly property real contentHeight: Math.ceil(gridModel.count / columns) * (cardWidth * 16 / 11 + 20)
    // False inside a view that scrolls itself: the grid then only lays out.
    property bool interactive: true

    SongListGridModel { id: gridModel }

    ClassicalNoDataView {
        objectName: "songListGridEmpty"
        visible: gridModel.count === 0
        width: parent.width
        height: grid.bodyHeight - grid.topOffset
    }
    GridView {
        visible: gridModel.count > 0
        anchors.fill: parent
        anchors.leftMargin: 40
        // A cell is a card and the 18 after it: the last column's 18 lie in
        // the right margin (with half a pixel to spare for rounding).
        anchors.rightMargin: 40 - 18 - 0.5
        clip: true
        interactive: grid.interactive
        model: gridModel
        cellWidth: grid.cardWidth + 18
        cellHeight: grid.cardWidth * 16 / 11 + 20
        delegate: Item {
            id: card
            objectName: "listCard_" + model.index
            readonly property int cardIndex: model.index
            readonly property string cardName: model.name
            readonly property string cardCreator: model.creator
            readonly property string cardCover: model.cover
            width: grid.cardWidth
            height: grid.cardWidth * 16 / 11
            Column {
                spacing: 0
                ImageLoadView {
                    objectName: "listCardCover"
                    width: grid.cardWidth; height: grid.cardWidth
                    radius: 12
                    source: card.cardCover
                    memCacheWidth: grid.cardWidth * 2
                    memCacheHeight: grid.cardWidth * 2
                }
                Item { width: 1; height: 10 }
                Text {
                    textFormat: Text.PlainText
                    width: grid.cardWidth
                    text: card.cardName
                    font.pixelSize: 14
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: SongViewTheme.strong
                }
                Item { width: 1; height: 2 }
                Text {
                    textFormat: Text.PlainText
                    width: grid.cardWidth
                    text: card.cardCreator
                    font.pixelSize: 10
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: SongViewTheme.weak
                }
            }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: gridModel.open(card.cardIndex) }
        }
    }
}

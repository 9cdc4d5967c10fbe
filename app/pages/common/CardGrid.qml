import QtQuick
import Lirra.Views 1.0
import "../../widget"

// The card grid of playlists, albums or artists over a CardGridModel: cards
// as wide as the model fits them, 18 between columns and 10 between rows,
// 34 of inset on each side. A playlist or album card darkens under the
// mouse and shows its play button; a click elsewhere opens the card's page.
// Sized to its content: the page around it scrolls.
GridView {
    id: grid
    objectName: "cardGrid"
    required property CardGridModel cards
    // The cells' width-to-height ratio and the left inset.
    property real ratio: 0.6875
    property real inset: 34
    // A click outside the play button; the search results record it first.
    property var openCard: function(i) { cards.open(i) }
    readonly property real cellW: cards.itemWidth + 18
    readonly property real cellH: cards.itemWidth / ratio + 10
    interactive: false
    x: inset
    width: cards.columns * cellW
    height: Math.ceil(count / Math.max(1, cards.columns)) * cellH
    cellWidth: cellW
    cellHeight: cellH
    model: cards
    delegate: Item {
        id: card
        objectName: "card_" + index
        required property int index
        required property int kind
        required property string title
        required property string subLine
        required property string subLine2
        required property string cover
        readonly property bool isArtist: kind === 2
        readonly property bool hovered: grid.cards.hoveredIndex === index
        width: grid.cards.itemWidth
        height: grid.cellH - 10

        HoverHandler {
            enabled: !card.isArtist
            onHoveredChanged: grid.cards.hoveredIndex = hovered ? card.index : (grid.cards.hoveredIndex === card.index ? -1 : grid.cards.hoveredIndex)
        }
        // A tap on the play button plays; anywhere else it opens the page.
        TapHandler { onTapped: if (!(card.hovered && grid.cards.playButtonHover)) grid.openCard(card.index) }

        Column {
            width: parent.width
            spacing: 6
            Item {
                width: card.width; height: card.width
                ImageLoadView {
                    anchors.fill: parent
                    source: card.cover
                    radius: card.isArtist ? 0 : 10
                    circle: card.isArtist
                    memCacheWidth: card.kind === 0 ? 0 : 200
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 10
                    visible: card.hovered
                    color: "#4D000000"
                }
                Rectangle {
                    objectName: "cardPlay"
                    visible: card.hovered
                    anchors.centerIn: parent
                    width: 48; height: 48; radius: 24
                    color: grid.cards.playButtonHover ? "#CC000000" : "#80000000"
                    Image {
                        anchors.centerIn: parent
                        width: 24; height: 24
                        sourceSize: Qt.size(24, 24)
                        source: "qrc:/lirra/assets/images/playbar/playbar_play.svg"
                    }
                    HoverHandler { onHoveredChanged: grid.cards.playButtonHover = hovered }
                    TapHandler { onTapped: grid.cards.play(card.index) }
                }
            }
            Text {
                textFormat: Text.PlainText
                width: card.width
                text: card.title
                horizontalAlignment: card.isArtist ? Text.AlignHCenter : Text.AlignLeft
                maximumLineCount: card.kind === 0 ? 2 : 1
                wrapMode: Text.WrapAnywhere
                elide: Text.ElideRight
                font.pixelSize: 14
                color: SongViewTheme.strong
            }
            Text {
                textFormat: Text.PlainText
                width: card.width
                visible: text !== ""
                text: card.subLine
                horizontalAlignment: card.isArtist ? Text.AlignHCenter : Text.AlignLeft
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: 12
                color: SongViewTheme.weak
            }
            Text {
                textFormat: Text.PlainText
                width: card.width
                visible: card.kind === 1
                text: card.subLine2
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: 12
                color: SongViewTheme.weak
            }
        }
    }
}

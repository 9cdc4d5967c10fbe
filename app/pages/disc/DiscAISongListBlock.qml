import QtQuick
import Lirra.Views 1.0
import "../../widget"

// The AI playlist block: a row of coloured cards, each with the AI title
// picture, the artists of its songs, a play button and the first song's
// album picture beside a record.
DiscBlockBase {
    id: root
    contentHeight: row.height

    DiscBlockRow {
        id: row
        width: root.width
        block: root.block
        count: root.block ? root.block.items.length : 0
        card: Rectangle {
            id: card
            property int cardIndex: -1
            readonly property var info: cardIndex >= 0 ? root.block.items[cardIndex] : ({})
            readonly property real scale_: root.block.itemWidth / 500
            objectName: "aiCard_" + cardIndex
            radius: 12
            color: card.info.color || "#05E8B2"
            TapHandler {
                onTapped: root.block.openItem(card.cardIndex)
                onDoubleTapped: root.block.openItem(card.cardIndex)
            }
            Column {
                x: 20 * card.scale_ + 8
                y: 20 * card.scale_ + 6
                // Ends before the album picture on wide cards too.
                width: Math.min(card.width * 0.52, cover.x - x - 12)
                spacing: 10 * card.scale_ + 4
                Image {
                    width: 64; height: 22
                    source: "qrc:/lirra/assets/images/disc/icon_ai_title.svg"
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: card.info.title || ""
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: Math.max(10, 20 * card.scale_)
                    font.weight: Font.DemiBold
                    color: "#1E1E1E"
                }
                Image {
                    objectName: "aiPlay"
                    width: 40; height: 40
                    source: "qrc:/lirra/assets/images/disc/icon_ai_play.svg"
                    // One play per click (a double click plays once); the
                    // mouse area takes the press from the card's tap.
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.block.playItem(card.cardIndex)
                        // Taken, so that the second press is no second click.
                        onDoubleClicked: {}
                    }
                }
            }
            Item {
                id: cover
                anchors.right: parent.right
                anchors.rightMargin: 16 * card.scale_ + 4
                anchors.verticalCenter: parent.verticalCenter
                width: card.height * 0.72 * 1.3
                height: card.height * 0.72
                Image {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.height; height: parent.height
                    source: "qrc:/lirra/assets/images/disc/icon_ai_album.svg"
                }
                ImageLoadView {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.height; height: parent.height
                    radius: 8
                    source: card.info.albumPic || ""
                }
            }
        }
    }
}

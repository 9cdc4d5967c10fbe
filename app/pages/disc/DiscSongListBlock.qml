import QtQuick
import Lirra.Views 1.0
import "../../widget"

// The playlist block: the title row (opens the playlist square) and a row
// of playlist cards; the card under the mouse shows its play button.
DiscBlockBase {
    id: root
    contentHeight: content.height

    Column {
        id: content
        width: root.width
        spacing: 12
        Item {
            x: 34
            width: titleRow.width
            height: 28
            Row {
                id: titleRow
                objectName: "songListBlockTitle"
                spacing: 4
                BlockTitle { text: root.block ? root.block.name : "" }
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16; height: 16
                    source: "qrc:/lirra/assets/images/playbar/ic_right_arrow.svg"
                }
            }
            MouseArea {
                anchors.fill: titleRow
                cursorShape: Qt.PointingHandCursor
                onClicked: root.block.openTitle()
            }
        }
        DiscBlockRow {
            width: root.width
            block: root.block
            count: root.block ? root.block.items.length : 0
            card: Item {
                id: card
                property int cardIndex: -1
                readonly property var info: cardIndex >= 0 ? root.block.items[cardIndex] : ({})
                readonly property bool hovered: root.block.hoveredCard === cardIndex
                objectName: "playlistCard_" + cardIndex
                HoverHandler {
                    onHoveredChanged: {
                        if (hovered) root.block.hoveredCard = card.cardIndex
                        else if (root.block.hoveredCard === card.cardIndex) root.block.hoveredCard = -1
                    }
                }
                TapHandler { onTapped: root.block.openItem(card.cardIndex) }
                Item {
                    id: cover
                    width: root.block.itemWidth
                    height: width
                    ImageLoadView {
                        anchors.fill: parent
                        radius: 8
                        source: card.info.pic || ""
                        memCacheWidth: 300
                    }
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: "#4D000000"
                        visible: card.hovered
                    }
                    Rectangle {
                        objectName: "cardPlay"
                        anchors.centerIn: parent
                        width: 44; height: 44; radius: 22
                        visible: card.hovered
                        color: root.block.hoverPlay ? "#CC000000" : "#99000000"
                        Image {
                            anchors.centerIn: parent
                            width: 20; height: 20
                            source: "qrc:/lirra/assets/images/playbar/playbar_play.svg"
                        }
                        HoverHandler { onHoveredChanged: root.block.hoverPlay = hovered }
                        // A mouse area takes the press, so the card's own tap
                        // (open the list) does not see it.
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.block.playItem(card.cardIndex)
                            onDoubleClicked: {}
                        }
                    }
                    Rectangle {
                        anchors.left: parent.left
                        anchors.bottom: parent.bottom
                        anchors.margins: 6
                        height: 18
                        width: tagRow.width + 10
                        radius: 9
                        color: "#66000000"
                        Row {
                            id: tagRow
                            anchors.centerIn: parent
                            spacing: 2
                            Image {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 12; height: 12
                                source: "qrc:/lirra/assets/images/disc/icon_music_tag.png"
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: card.info.playNum || ""
                                color: "#FFFFFF"
                                font.pixelSize: 11
                            }
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.top: cover.bottom
                    anchors.topMargin: 8
                    width: root.block.itemWidth
                    text: card.info.name || ""
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    color: SongViewTheme.strong
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../../../widget"

// The playlist, album and artist tabs: their loading state, then a grid of
// cards (at most 200 wide, 10 apart, 18 between rows; albums 0.704, artists
// 69 / 91, playlists 0.6875 wide for their height). A click records it and
// opens the card's page; the grid loads its next page at its end.
Item {
    id: block
    property var view
    readonly property real ratio: view && view.number === 2 ? 0.704
                                : view && view.number === 3 ? 69 / 91 : 0.6875

    LoaderContainer {
        anchors.fill: parent
        loaderState: block.view.loaderState
        onRetry: block.view.retry()
        emptyView: Component { ClassicalNoDataView { message: "暂无相关内容，换个词试试" } }

        GridView {
            id: grid
            objectName: "searchCardGrid"
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            readonly property int columns: Math.max(1, Math.ceil((width + 10) / (200 + 10)))
            readonly property real cardWidth: (width - 10 * (columns - 1)) / columns
            cellWidth: width / columns
            cellHeight: cardWidth / block.ratio + 18
            model: block.view.cards
            ScrollBar.vertical: ScrollBar {}
            onAtYEndChanged: if (atYEnd && count > 0) block.view.refreshController.pulledPastEnd(true)
            delegate: Item {
                id: card
                required property var modelData
                required property int index
                objectName: "searchCard_" + index
                width: grid.cardWidth
                height: grid.cardWidth / block.ratio
                ImageLoadView {
                    id: pic
                    width: grid.cardWidth
                    height: width
                    radius: block.view.number === 3 ? 0 : 8
                    circle: block.view.number === 3
                    source: card.modelData.pic
                }
                Column {
                    anchors.top: pic.bottom
                    anchors.topMargin: 8
                    width: grid.cardWidth
                    spacing: 2
                    Text {
                        width: parent.width
                        text: card.modelData.name
                        horizontalAlignment: block.view.number === 3 ? Text.AlignHCenter : Text.AlignLeft
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: block.view.number === 1 ? 2 : 1
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        color: SongViewTheme.strong
                    }
                    Text {
                        width: parent.width
                        text: card.modelData.sub
                        horizontalAlignment: block.view.number === 3 ? Text.AlignHCenter : Text.AlignLeft
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: SongViewTheme.weak
                    }
                    Text {
                        width: parent.width
                        visible: text !== ""
                        text: card.modelData.sub2
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: SongViewTheme.weak
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: block.view.clickCard(card.index)
                }
            }
            footer: Item {
                width: grid.width
                height: 60
                Text {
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

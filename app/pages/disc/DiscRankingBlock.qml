import QtQuick
import Lirra.Views 1.0
import "../../widget"
import "../../widget/song_item"

// The ranking block: charts side by side, each with its head (name, play
// button, update time) and its top songs, 78 per row.
DiscBlockBase {
    id: root
    visible: block ? block.drawn && block.blockHeight > 0 : false
    contentHeight: block ? block.blockHeight : 0

    DiscBlockRow {
        width: root.width
        block: root.block
        count: root.block ? root.block.items.length : 0
        card: Item {
            id: chart
            property int cardIndex: -1
            readonly property var info: cardIndex >= 0 ? root.block.items[cardIndex] : ({})
            objectName: "rankingChart_" + cardIndex
            Item {
                id: head
                width: parent.width
                height: 80
                Row {
                    y: 10
                    spacing: 10
                    Text {
                        textFormat: Text.PlainText
                        objectName: "chartName"
                        text: chart.info.name || ""
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        color: SongViewTheme.strong
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.block.openChart(chart.cardIndex)
                        }
                    }
                    Rectangle {
                        objectName: "chartPlay"
                        width: 28; height: 28; radius: 14
                        color: "#08F9BF"
                        anchors.verticalCenter: parent.verticalCenter
                        Image {
                            anchors.centerIn: parent
                            width: 14; height: 14
                            source: "qrc:/lirra/assets/images/playbar/playbar_play.svg"
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.block.playChart(chart.cardIndex, 0)
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    y: 50
                    text: chart.info.pub || ""
                    font.pixelSize: 12
                    color: SongViewTheme.weak
                }
            }
            Column {
                anchors.top: head.bottom
                width: parent.width
                Repeater {
                    model: chart.info.songs || []
                    delegate: Item {
                        id: songRow
                        required property var modelData
                        required property int index
                        objectName: "chartRow_" + index
                        width: chart.width
                        height: 78
                        HoverHandler { id: rowHover }
                        Rectangle {
                            anchors.fill: parent
                            anchors.bottomMargin: 9
                            anchors.topMargin: 9
                            radius: 8
                            color: rowHover.hovered ? "#0F000000" : "transparent"
                        }
                        MiniSongWidget {
                            anchors.left: parent.left
                            anchors.right: playBtn.left
                            anchors.verticalCenter: parent.verticalCenter
                            index: songRow.index
                            song: songRow.modelData.song
                            cover: songRow.modelData.cover
                            nameFix: songRow.modelData.nameFix
                            artistFix: songRow.modelData.artistFix
                            vip: songRow.modelData.vip
                            onArtistTapped: (i) => root.block.openChartArtist(chart.cardIndex, i)
                        }
                        TapHandler {
                            onDoubleTapped: root.block.playChart(chart.cardIndex, songRow.index)
                        }
                        Image {
                            id: playBtn
                            objectName: "chartRowPlay"
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20; height: 20
                            visible: rowHover.hovered
                            source: "qrc:/lirra/assets/images/playbar/playbar_play.svg"
                            // The row's double tap does not see the button's clicks.
                            MouseArea {
                                anchors.fill: parent
                                onClicked: root.block.playChart(chart.cardIndex, songRow.index)
                                onDoubleClicked: {}
                            }
                        }
                    }
                }
            }
        }
    }
}

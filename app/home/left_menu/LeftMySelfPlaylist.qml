import QtQuick
import Qt5Compat.GraphicalEffects
import Lirra.Views 1.0
import "../../widget"

// The own playlists at the bottom of the left menu: the tabs "自建歌单" and
// "收藏歌单", the "+" of the create-playlist dialog and the rows of the
// chosen tab. Logged out: empty space of the same height.
Item {
    id: root
    objectName: "leftMySelfPlaylist"

    LeftMySelfPlaylistModel { id: section }

    Item {
        id: body
        visible: section.loggedIn
        width: parent.width
        height: Math.max(0, section.sectionHeight)
        // The bottom fades out; the software renderer draws no mask, so
        // there the rows end at the list's clip.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: body.width
                height: body.height
                gradient: Gradient {
                    GradientStop { position: 0.0; color: "black" }
                    GradientStop { position: 0.82; color: "black" }
                    GradientStop { position: 1.0; color: "transparent" }
                }
            }
        }

        Row {
            id: header
            objectName: "playlistTabs"
            height: 30
            x: 16
            spacing: 16
            Repeater {
                model: ["自建歌单", "收藏歌单"]
                delegate: Text {
                    required property int index
                    required property string modelData
                    textFormat: Text.PlainText
                    objectName: "playlistTab_" + index
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData
                    font.pixelSize: 12
                    color: tabHover.hovered && section.selectedTab !== index ? appRoot.colors.C2
                                                                            : section.tabColors[index]
                    HoverHandler { id: tabHover }
                    TapHandler { onTapped: section.chooseTab(index) }
                }
            }
        }
        Item {
            objectName: "playlistAdd"
            anchors.right: parent.right
            anchors.rightMargin: 6
            y: 6
            width: 17
            height: 17
            TintedIcon {
                anchors.fill: parent
                source: "qrc:/lirra/assets/images/leftmenu/icon-add.svg"
                color: section.darkLook ? "white" : "black"
            }
            TapHandler { onTapped: section.add() }
        }

        ListView {
            objectName: "playlistRows"
            anchors.top: header.bottom
            anchors.topMargin: 2
            width: parent.width
            height: Math.max(0, section.listHeight)
            clip: true
            spacing: 4
            boundsBehavior: Flickable.StopAtBounds
            model: section.rows
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                objectName: "playlistRow_" + index
                width: ListView.view.width
                height: 42
                radius: 6
                color: modelData.selected || rowHover.hovered ? appRoot.colors.MD4 : section.rowSurface
                Row {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    ImageLoadView {
                        width: 34
                        height: 34
                        radius: 4
                        memCacheWidth: 68
                        memCacheHeight: 68
                        source: row.modelData.cover
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            textFormat: Text.PlainText
                            width: Math.min(implicitWidth, 110)
                            text: row.modelData.name
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: section.darkLook ? "#CCFFFFFF" : "#CC000000"
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: row.modelData.count
                            font.pixelSize: 10
                            color: appRoot.colors.C5
                        }
                    }
                }
                HoverHandler { id: rowHover }
                TapHandler { onTapped: section.chooseRow(row.index) }
            }
        }
    }
}

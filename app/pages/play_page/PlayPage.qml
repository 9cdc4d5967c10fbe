import QtQuick
import Lirra.Views 1.0
import "../../widget"

// The play page: the playing song's picture, title, artists and synced
// lyric. isFullPage: the full page over the home window's content (coloured
// background, close control, drag area); else the compact form of the
// recommendation page. PlayPageModel holds everything shown here.
Item {
    id: root
    objectName: "playPage"
    property bool isFullPage: true
    readonly property alias model: page
    readonly property string icons: "qrc:/lirra/assets/images/"
    // Design units of the screen-size scaling (n.w, and the font sizes):
    // the root's width factor (window width / 1080); 1 outside the main
    // window's tree.
    readonly property real unit: (typeof appRoot !== "undefined" && appRoot) ? appRoot.scaleWidth : 1
    readonly property real pictureBox: isFullPage ? Math.min(380 * unit, 494) : Math.min(320 * unit, 416)
    readonly property real textWidth: isFullPage ? Math.min(500 * unit, 650) : Math.min(380 * unit, 494)
    readonly property real gap: (isFullPage ? 64 : 60) * unit
    readonly property real bottomDistance: isFullPage ? 80 : 0
    readonly property real translateBottom: isFullPage ? 78 : 22

    PlayPageModel {
        id: page
        isFullPage: root.isFullPage
        onChangeHomeIndexRequested: (index) => { if (typeof homePage !== "undefined" && homePage) homePage.changeKHomeIndex(index) }
    }

    // 1. Background: the album colour's gradient.
    Rectangle {
        objectName: "playBackView"
        visible: root.isFullPage
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: page.topColor }
            GradientStop { position: 1.0; color: page.bottomColor }
        }
    }

    // 4. The drag area across the top moves the window.
    Item {
        visible: root.isFullPage
        anchors.left: parent.left; anchors.right: parent.right; anchors.top: parent.top
        height: 86
        DragHandler {
            target: null
            onActiveChanged: if (active) root.Window.window.startSystemMove()
        }
    }

    // 2. The content row, centred in the page less 60.w on the left and
    // the bottom distance (the player bar's place on the full page).
    Item {
        objectName: "playPageRowArea"
        anchors.fill: parent
        anchors.leftMargin: 60 * root.unit
        anchors.bottomMargin: root.bottomDistance
        Row {
            objectName: "playPageRow"
            visible: page.hasSong
            anchors.centerIn: parent
            height: root.pictureBox
            spacing: root.gap

            Rectangle {
                objectName: "playPagePicture"
                width: root.pictureBox * 0.94; height: width
                anchors.verticalCenter: parent.verticalCenter
                radius: 16
                color: "#0AFFFFFF"
                clip: true
                Image {
                    id: picture
                    anchors.fill: parent
                    source: commonWidget.imageSource(page.albumPic)
                    fillMode: Image.PreserveAspectCrop
                    sourceSize: Qt.size(512, 512)
                }
                Image {
                    anchors.centerIn: parent
                    width: parent.width / 3; height: width
                    visible: picture.status !== Image.Ready
                    source: root.icons + "loading.svg"
                }
            }

            Column {
                width: root.textWidth
                height: parent.height - 15 * root.unit
                y: 15 * root.unit
                spacing: 6
                Text {
                    textFormat: Text.PlainText
                    objectName: "playPageTitle"
                    x: 10
                    width: parent.width - 10
                    elide: Text.ElideRight
                    text: page.title
                    color: "white"
                    font.pixelSize: 18 * root.unit
                    font.weight: Font.DemiBold
                    MouseArea {
                        anchors.fill: parent
                        enabled: page.titleClickable
                        cursorShape: page.titleClickable ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: page.tapTitle()
                    }
                }
                // One line, cut with an ellipsis like the title.
                ArtistLinks {
                    objectName: "playPageArtists"
                    x: 10
                    width: parent.width - 10
                    artists: page.artists
                    color: "#99FFFFFF"
                    font.pixelSize: 12 * root.unit
                    font.weight: Font.Light
                    onArtistTapped: (index) => page.tapArtist(index)
                }
                // The lyric area: the rest of the column's height (the title
                // and the artist line grow with the width factor).
                Item {
                    id: lyricArea
                    objectName: "playPageLyricArea"
                    width: parent.width
                    height: Math.max(0, parent.height - y)
                    clip: true
                    Text {
                        textFormat: Text.PlainText
                        objectName: "noLyricText"
                        visible: !page.showLyric
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: "暂无歌词"
                        color: "white"
                        font.pixelSize: 22 * root.unit
                        font.weight: Font.DemiBold
                    }
                    Item {
                        anchors.fill: parent
                        visible: page.showLyric
                        // Faded at the top and bottom edges.
                        Item {
                            id: lyricColumn
                            anchors.fill: parent
                            anchors.topMargin: 10; anchors.bottomMargin: 2
                            KaraokeLyricView {
                                id: lyricView
                                objectName: "playPageLyric"
                                anchors.fill: parent
                                model: page.lyricModel
                                lyricStyle: page.lyricUI
                                position: musicModel.position
                                playing: musicModel.playing
                                emptyText: "暂无歌词"
                                interactive: true
                                // Transparent at the top tenth, opaque from 20 %
                                // to 70 %, fading out towards the bottom.
                                fadeEdges: true
                                onLineClicked: (start) => page.clickLine(start)
                            }
                        }
                        // The select-line row of a line the user scrolled to.
                        Item {
                            objectName: "selectLineRow"
                            visible: lyricView.selectedLineStart >= 0
                            anchors.right: parent.right
                            y: lyricColumn.y + lyricView.selectedLineY - height / 2
                            width: selectRow.implicitWidth; height: selectRow.implicitHeight
                            Row {
                                id: selectRow
                                spacing: 8
                                Text {
                                    textFormat: Text.PlainText
                                    text: page.lineTimeText(lyricView.selectedLineStart)
                                    color: "#CCFFFFFF"; font.pixelSize: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                TintedIcon { width: 24; height: 17; source: root.icons + "playpage/play_icon.svg"; color: "white" }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: { page.clickLine(lyricView.selectedLineStart); lyricView.dismissSelection() }
                            }
                        }
                    }
                }
            }
        }
    }

    // 3. The translation control.
    Item {
        objectName: "translateButton"
        visible: page.hasTranslation
        width: 46; height: 46
        anchors.right: parent.right; anchors.rightMargin: 32
        anchors.bottom: parent.bottom; anchors.bottomMargin: root.translateBottom
        Rectangle { anchors.fill: parent; radius: 23; color: tr.containsMouse ? "#1AFFFFFF" : "transparent" }
        TintedIcon {
            anchors.centerIn: parent; width: 26; height: 26
            source: root.icons + "playpage/translate_icon.svg"
            color: page.isOpenFL ? "white" : "#4DFFFFFF"
        }
        MouseArea { id: tr; anchors.fill: parent; hoverEnabled: true; onClicked: page.toggleTranslation() }
    }

    // 5. The close control.
    Item {
        objectName: "playPageClose"
        visible: root.isFullPage
        width: 30; height: 30
        anchors.top: parent.top; anchors.topMargin: 20
        anchors.right: parent.right; anchors.rightMargin: 30
        Rectangle { anchors.fill: parent; radius: 15; color: cl.containsMouse ? "#1AFFFFFF" : "transparent" }
        TintedIcon { anchors.centerIn: parent; width: 20; height: 20; source: root.icons + "playpage/close.svg"; color: "#66FFFFFF" }
        MouseArea { id: cl; anchors.fill: parent; hoverEnabled: true; onClicked: page.close() }
    }
}

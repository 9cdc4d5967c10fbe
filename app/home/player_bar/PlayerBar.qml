import QtQuick
import Lirra.Views 1.0
import "../../widget"
import "../../widget/song_item"

// The player bar at the bottom of the home window. It only shows
// PlayerBarModel and forwards the clicks; the controls' rules are the
// models'.
Rectangle {
    id: root
    objectName: "playerBar"
    readonly property alias model: bar
    readonly property string icons: "qrc:/lirra/assets/images/"
    readonly property var pal: bar.palette
    height: 76
    radius: 12
    color: bar.translucent ? "#14FFFFFF" : pal.PLAY_BG
    Behavior on color { ColorAnimation { duration: 200 } }
    clip: true

    PlayerBarModel {
        id: bar
        // The home window (its model is "homePage" where it exists).
        homeIndex: typeof homePage !== "undefined" && homePage ? homePage.homeIndex : 0
        onChangeHomeIndexRequested: (index) => { if (typeof homePage !== "undefined" && homePage) homePage.changeKHomeIndex(index) }
        onOpenEndDrawerRequested: { if (typeof homePage !== "undefined" && homePage) homePage.openEndDrawer() }
    }

    // A drag on the bar moves the window.
    DragHandler {
        target: null
        onActiveChanged: if (active) root.Window.window.startSystemMove()
    }

    // A round button acts once the double-click interval has passed without
    // a second click; a double click does nothing.
    component RoundButton: BarRoundButton { pal: root.pal }

    // (a) Left info, transport group, side actions.
    Item {
        anchors.fill: parent
        anchors.bottomMargin: 4

        // Left info: cover and the text column.
        Row {
            anchors.left: parent.left; anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Item {
                objectName: "playerBarCover"
                width: 55; height: 55
                CustomListItemExImage { anchors.fill: parent; source: bar.cover }
                Rectangle {
                    anchors.fill: parent; radius: 7
                    visible: coverArea.containsMouse
                    color: "#80000000"
                    TintedIcon {
                        anchors.centerIn: parent; width: 24; height: 24
                        source: root.icons + (bar.playPageShown ? "playbar/playbar_page_collapse.svg"
                                                               : "playbar/playbar_page_expand.svg")
                        color: "white"
                    }
                }
                MouseArea {
                    id: coverArea
                    anchors.fill: parent
                    hoverEnabled: true
                    preventStealing: true
                    onClicked: bar.tapCover()
                }
            }
            Column {
                width: bar.roomA
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Row {
                    spacing: 6
                    // Plain while it fits with 2 to spare, else scrolling.
                    MarqueeText {
                        id: titleText
                        objectName: "playerBarTitle"
                        width: Math.min(bar.titleRoom, titleMetrics.advanceWidth + 3)
                        text: bar.title
                        font: bar.titleFont
                        color: bar.translucent || root.pal.C1 === "#ffffffff" ? "white" : root.pal.C1
                        TextMetrics { id: titleMetrics; text: titleText.shown; font: bar.titleFont }
                        MouseArea {
                            anchors.fill: parent
                            enabled: bar.titleClickable
                            cursorShape: bar.titleClickable ? Qt.PointingHandCursor : Qt.ArrowCursor
                            onClicked: bar.tapTitle()
                        }
                    }
                    TintedIcon {
                        visible: bar.vipTagShown
                        width: 18; height: 12
                        anchors.verticalCenter: parent.verticalCenter
                        source: root.icons + "playlistIcon/icon_playlist_vip.svg"
                        color: root.pal.B2
                    }
                    Rectangle {
                        objectName: "previewTag"
                        visible: bar.previewTagShown
                        height: 18; width: tagRow.implicitWidth + 12; radius: 9
                        color: "#1408F9BF"
                        anchors.verticalCenter: parent.verticalCenter
                        Row {
                            id: tagRow
                            anchors.centerIn: parent
                            Text {
                                textFormat: Text.PlainText
                                text: "试听中，解锁VIP曲库"
                                font.pixelSize: 11
                                font.underline: tagArea.containsMouse
                                color: tagArea.containsMouse ? root.pal.B2 : root.pal.C3
                            }
                            TintedIcon { width: 12; height: 12; source: root.icons + "playbar/ic_right_arrow.svg"; color: root.pal.C3 }
                        }
                        MouseArea { id: tagArea; anchors.fill: parent; hoverEnabled: true; onClicked: bar.tapPreviewTag() }
                    }
                }
                // The artists, each a link, joined by " & "; scrolling when
                // they do not fit the room.
                Item {
                    visible: bar.hasSong
                    width: bar.roomA
                    height: bar.artistScrolls ? artistMarquee.height : artistRow.implicitHeight
                    Row {
                        id: artistRow
                        objectName: "playerBarArtists"
                        visible: !bar.artistScrolls
                        Repeater {
                            model: bar.artists
                            delegate: Row {
                                required property var modelData
                                required property int index
                                Text {
                                    textFormat: Text.PlainText
                                    text: index > 0 ? " & " : ""
                                    font: bar.artistFont
                                    color: root.pal.C3
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    text: modelData.name
                                    font: bar.artistFont
                                    color: root.pal.C3
                                    MouseArea {
                                        anchors.fill: parent
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: bar.tapArtist(index)
                                    }
                                }
                            }
                        }
                    }
                    Loader {
                        id: artistMarquee
                        active: bar.artistScrolls
                        sourceComponent: Marquee4Artists {
                            artists: bar.artists
                            widgetWidth: bar.roomA
                            font: bar.artistFont
                            color: root.pal.C3
                            onArtistTapped: (i) => bar.tapArtist(i)
                        }
                    }
                }
            }
        }

        // Transport group: like, previous / play-pause / next, play mode.
        Item {
            objectName: "transportGroup"
            visible: !bar.dragging
            width: 300; height: 45
            anchors.centerIn: parent
            FavSongWidget {
                objectName: "likeButton"
                width: 24; height: 24
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                visible: bar.hasSong
                song: bar.songValue
                pal: root.pal
            }
            PlayerControl {
                anchors.centerIn: parent
                pal: root.pal
                bar: bar
            }
            RoundButton {
                objectName: "playModeButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                icon: bar.modeIcon
                onClicked: bar.togglePlayMode()
            }
        }

        // Side actions: volume, desktop lyric, queue.
        Row {
            anchors.right: parent.right; anchors.rightMargin: 30
            anchors.verticalCenter: parent.verticalCenter
            spacing: 24
            PlayerVolume { pal: root.pal }
            RoundButton {
                objectName: "deskLyricButton"
                icon: "playbar/playbar_lyric.svg"
                tint: bar.deskLyricShown ? root.pal.B2 : root.pal.C3
                onClicked: bar.toggleDeskLyric()
            }
            RoundButton {
                objectName: "queueButton"
                icon: "playbar/playbar_list.svg"
                onClicked: bar.openQueue()
            }
        }
    }

    // (b) The progress line along the bottom edge.
    PlayProgressIndicator {
        id: progress
        objectName: "progressLine"
        anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
        hot: hover.hovered || dragging
        playedColor: hot ? root.pal.B2 : root.pal.PB1
        thumbColor: hot ? root.pal.B2 : "transparent"
        markerColor: hot ? root.pal.B1 : root.pal.MD3
        trackHeight: hot ? 5 : 3
        onDragStateChanged: (d) => bar.onProgressDragChanged(d)
        onDragUpdate: (v, p, l) => bar.onProgressDragUpdate(v, p, l)
        HoverHandler { id: hover }
    }

    // (c) The drag mask.
    Item {
        objectName: "dragMask"
        anchors.fill: parent
        visible: bar.dragging
        Rectangle {
            height: parent.height
            width: parent.width * bar.dragFraction
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: "#0008F9BF" }
                GradientStop { position: 1.0; color: "#6608F9BF" }
            }
        }
        Text {
            textFormat: Text.PlainText
            objectName: "dragText"
            anchors.centerIn: parent
            text: bar.dragText
            color: root.pal.PN
            font.pixelSize: 16
            font.weight: Font.Medium
        }
    }
}

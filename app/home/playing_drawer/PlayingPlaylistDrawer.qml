import QtQuick
import Lirra.Views 1.0
import "../../widget/song_item"

// The playing-queue drawer ("播放列表"): it slides in from the right edge of
// the home window while the home window's end drawer is open, and closes on
// a click outside it. Its rows and their actions are
// PlayingPlaylistDrawerModel's, made afresh at each opening.
Item {
    id: drawer
    objectName: "playingPlaylistDrawer"
    readonly property var home: typeof homePage !== "undefined" ? homePage : null
    property bool open: home ? home.endDrawerOpen : false
    function close() { if (home) home.closeEndDrawer(); else open = false }
    visible: open || panel.x < width
    anchors.fill: parent

    MouseArea {
        objectName: "drawerBarrier"
        anchors.fill: parent
        enabled: drawer.open
        onPressed: drawer.close()
    }

    Rectangle {
        id: panel
        objectName: "drawerPanel"
        width: 420
        y: 4
        height: parent.height - 8
        x: drawer.open ? parent.width - width - 4 : parent.width
        Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        radius: 10
        color: SongViewTheme.colors.PLAYING_DIA_BG2
        MouseArea { anchors.fill: parent }

        Loader {
            anchors.fill: parent
            active: drawer.open
            sourceComponent: Item {
                PlayingPlaylistDrawerModel {
                    id: rows
                    onCloseRequested: drawer.close()
                }
                Text {
                    id: title
                    textFormat: Text.PlainText
                    x: 20; y: 30
                    text: rows.title
                    font.pixelSize: 18
                    color: SongViewTheme.darkLook ? "white" : "black"
                }
                ListView {
                    id: list
                    objectName: "drawerRows"
                    x: 15
                    anchors.top: title.bottom
                    anchors.topMargin: 30
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 10
                    width: parent.width - 15
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: rows
                    delegate: OneSongMiniItemWidget {
                        objectName: "drawerRow_" + model.index
                        index: model.index
                        song: model.song
                        cover: model.cover
                        nameFix: model.nameFix
                        artistFix: model.artistFix
                        vip: model.vip
                        itemWidth: 260
                        hoverStyle: true
                        // A click plays the row. The second click of a
                        // double click plays nothing more: the first one
                        // has played, and in the stream the rows have moved
                        // under the pointer since.
                        onClicked: (i) => rows.play(i)
                        onCoverTapped: (i) => rows.play(i)
                        onNameTapped: (i) => rows.tapArtist(i)
                        trailing: Component {
                            Item {
                                width: 70; height: 50
                                PopPlaylistMenu {
                                    x: 10
                                    menuFor: function() { return rows.menu(rowIndex) }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

import QtQuick
import Lirra.Views 1.0

// A compact song item: cover with the playing wave, name block, and an
// optional trailing part. The hover style (the queue drawer's) lays a
// rounded MD4 highlight under it while the pointer is over it.
Item {
    id: item
    property int index: 0
    property var song
    property string cover: ""
    property string nameFix
    property string artistFix
    property bool vip: false
    property real itemWidth: 260
    property bool ownerHover: false
    property bool hoverStyle: false
    property Component trailing: null
    readonly property bool hovered: hoverStyle && hover.hovered
    signal doubleClicked(int index)
    signal clicked(int index)
    // The play icon on the cover.
    signal coverTapped(int index)
    signal nameTapped(int index)
    width: hoverStyle ? 400 : itemWidth
    height: hoverStyle ? 60 : 50

    Rectangle {
        visible: item.hoverStyle
        width: 400 - 15; height: 50
        radius: 8
        color: item.hovered ? SongViewTheme.colors.MD4 : "transparent"
    }
    HoverHandler {
        id: hover
        enabled: item.hoverStyle
        cursorShape: item.hovered ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
    MouseArea {
        anchors.fill: parent
        onClicked: item.clicked(item.index)
        onDoubleClicked: item.doubleClicked(item.index)
    }
    Row {
        x: item.hoverStyle ? 5 : 0
        height: 50
        spacing: 10
        AlbumPicWithWave {
            anchors.verticalCenter: parent.verticalCenter
            song: item.song
            source: item.cover
            size: 40
            index: item.index
            isShowPlayIcon: item.hovered || item.ownerHover
            onTapped: (i) => item.coverTapped(i)
        }
        Item {
            width: item.itemWidth - 50
            height: 40
            anchors.verticalCenter: parent.verticalCenter
            SongNameWidget {
                anchors.verticalCenter: parent.verticalCenter
                nameFix: item.nameFix
                artistFix: item.artistFix
                vip: item.vip
                maxWidth: item.itemWidth - (item.vip ? 90 : 60)
                onArtistTapped: item.nameTapped(item.index)
            }
        }
        Loader {
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: item.trailing
            property int rowIndex: item.index
        }
    }
}

import QtQuick
import Qt5Compat.GraphicalEffects
import Lirra.Widgets

// The image view of covers, avatars and banners: the placeholder until the
// picture is decoded, then the picture fading in over 500 ms, clipped to a
// rounded rectangle (radius) or a circle. Only network addresses and bundled
// pictures load (commonWidget.imageSource); anything else keeps the
// placeholder.
Item {
    id: view
    property string source: ""
    property real radius: 0
    property bool circle: false
    property int fillMode: Image.PreserveAspectCrop
    property int memCacheWidth: 0
    property int memCacheHeight: 0
    // Shown while loading and after a failure instead of the default one.
    property Component placeholderWidget
    default property alias child: childHolder.data
    // Called after each frame that paints the decoded picture anew (its first
    // frame, each step of the fade, a new size) with what was painted:
    // { width, height, opacity, imageWidth, imageHeight }.
    property var afterPaintImage: null

    readonly property string url: commonWidget.imageSource(source)
    readonly property bool loaded: picture.status === Image.Ready

    Item {
        id: content
        anchors.fill: parent
        visible: false

        Loader {
            anchors.fill: parent
            visible: !view.loaded
            sourceComponent: view.placeholderWidget ? view.placeholderWidget : defaultPlaceholder
        }
        Image {
            id: picture
            objectName: "imageLoadPicture"
            anchors.fill: parent
            source: view.url
            fillMode: view.fillMode
            asynchronous: true
            cache: true
            smooth: false
            sourceSize: view.memCacheWidth > 0 ? Qt.size(view.memCacheWidth, view.memCacheHeight) : undefined
            opacity: 0
            onStatusChanged: view.paintChanged()
            onOpacityChanged: view.paintChanged()
            onWidthChanged: view.paintChanged()
            onHeightChanged: view.paintChanged()
            states: State {
                when: picture.status === Image.Ready
                PropertyChanges { target: picture; opacity: 1 }
            }
            transitions: Transition {
                NumberAnimation { property: "opacity"; duration: 500 }
            }
        }
    }
    AfterPaintHook {
        id: paintHook
        target: view.afterPaintImage ? picture : null
        onPainted: {
            if (view.afterPaintImage && view.loaded)
                view.afterPaintImage({ width: picture.width, height: picture.height,
                                       opacity: picture.opacity,
                                       imageWidth: picture.implicitWidth,
                                       imageHeight: picture.implicitHeight })
        }
    }
    function paintChanged() {
        if (view.afterPaintImage && view.loaded) paintHook.markDirty()
    }
    Rectangle {
        id: mask
        anchors.fill: parent
        radius: view.circle ? Math.min(width, height) / 2 : view.radius
        visible: false
        antialiasing: true
    }
    OpacityMask {
        anchors.fill: parent
        source: content
        maskSource: mask
    }
    Item {
        id: childHolder
        anchors.centerIn: parent
        width: childrenRect.width
        height: childrenRect.height
    }

    Component {
        id: defaultPlaceholder
        Rectangle {
            radius: view.radius
            color: "#0F000000"
            Image {
                id: cover
                anchors.fill: parent
                source: "qrc:/lirra/assets/images/playlistIcon/def_playlist_cover.svg"
                sourceSize: Qt.size(Math.max(1, width), Math.max(1, height))
                visible: false
            }
            ColorOverlay {
                anchors.fill: cover
                source: cover
                color: "#1F000000"
            }
        }
    }
}

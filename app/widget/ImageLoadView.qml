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

    // The placeholder, clipped like the picture; its layers exist only while
    // it shows.
    Item {
        id: placeholder
        anchors.fill: parent
        visible: false

        Loader {
            anchors.fill: parent
            active: !view.loaded
            sourceComponent: view.placeholderWidget ? view.placeholderWidget : defaultPlaceholder
        }
    }
    Loader {
        anchors.fill: parent
        active: !view.loaded
        sourceComponent: OpacityMask {
            source: placeholder
            maskSource: mask
        }
    }
    // The decoded picture is painted by the shader below straight from its
    // texture, clipped there: a cover costs no offscreen layer.
    Image {
        id: picture
        objectName: "imageLoadPicture"
        anchors.fill: parent
        visible: false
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
    ShaderEffect {
        objectName: "imageLoadPainter"
        anchors.fill: parent
        visible: view.loaded && width > 0 && height > 0
        opacity: picture.opacity
        property variant source: picture
        property size itemSize: Qt.size(width, height)
        property real radius: view.circle ? Math.min(width, height) / 2 : view.radius
        // Where the item lies on the texture: the fill mode's painted size
        // is centred on the item.
        readonly property real paintedW: Math.max(1, picture.paintedWidth)
        readonly property real paintedH: Math.max(1, picture.paintedHeight)
        property rect sourceRect: Qt.rect((paintedW - width) / (2 * paintedW), (paintedH - height) / (2 * paintedH),
                                          width / paintedW, height / paintedH)
        vertexShader: "qrc:/lirra/widget/shaders/rounded_mask.vert.qsb"
        fragmentShader: "qrc:/lirra/widget/shaders/rounded_mask.frag.qsb"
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

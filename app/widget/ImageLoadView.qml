import QtQuick
import Qt5Compat.GraphicalEffects
import Lirra.Widgets
import Lirra.Views 1.0

// The image view of covers, avatars and banners: the placeholder until the
// picture is decoded, then the picture fading in over 500 ms, clipped to a
// rounded rectangle (radius) or a circle. Only network addresses and bundled
// pictures load (commonWidget.imageSource); anything else keeps the
// placeholder.
//
// Under OpenGL the picture is an Image painted by a clipping shader and the
// placeholder is masked. Qt Quick's software renderer draws no shader: there
// a RoundedPicture loads and paints the clipped picture itself, and the
// placeholder shows unmasked (the placeholders round their own corners).
// Nothing loads until the window's renderer is known.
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
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
    readonly property bool shaders: GraphicsInfo.api !== GraphicsInfo.Unknown && !software
    // What paints the picture: the Image (shaders) or the RoundedPicture.
    readonly property Item shown: software ? roundedLoader.item : picture
    readonly property bool loaded: shown !== null && shown.status === Image.Ready

    // The placeholder, clipped like the picture; its layers exist only while
    // it shows.
    Item {
        id: placeholder
        anchors.fill: parent
        visible: view.software

        Loader {
            anchors.fill: parent
            active: !view.loaded
            sourceComponent: view.placeholderWidget ? view.placeholderWidget : defaultPlaceholder
        }
    }
    Loader {
        anchors.fill: parent
        active: view.shaders && !view.loaded
        sourceComponent: OpacityMask {
            source: placeholder
            maskSource: mask
        }
    }
    // The decoded picture is painted by the shader below straight from its
    // texture, clipped there: a cover costs no offscreen layer.
    Image {
        id: picture
        objectName: view.shaders ? "imageLoadPicture" : ""
        anchors.fill: parent
        visible: false
        source: view.shaders ? view.url : ""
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
        visible: view.shaders && view.loaded && width > 0 && height > 0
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
    Loader {
        id: roundedLoader
        anchors.fill: parent
        active: view.software
        sourceComponent: RoundedPicture {
            id: rounded
            objectName: "imageLoadPicture"
            source: view.url
            radius: view.radius
            circle: view.circle
            fillMode: view.fillMode
            sourceSize: Qt.size(view.memCacheWidth, view.memCacheHeight)
            opacity: 0
            onStatusChanged: view.paintChanged()
            onOpacityChanged: view.paintChanged()
            onWidthChanged: view.paintChanged()
            onHeightChanged: view.paintChanged()
            states: State {
                when: rounded.status === RoundedPicture.Ready
                PropertyChanges { target: rounded; opacity: 1 }
            }
            transitions: Transition {
                NumberAnimation { property: "opacity"; duration: 500 }
            }
        }
    }
    AfterPaintHook {
        id: paintHook
        target: view.afterPaintImage ? view.shown : null
        onPainted: {
            if (view.afterPaintImage && view.loaded)
                view.afterPaintImage({ width: view.shown.width, height: view.shown.height,
                                       opacity: view.shown.opacity,
                                       imageWidth: view.shown.implicitWidth,
                                       imageHeight: view.shown.implicitHeight })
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
            radius: view.circle ? Math.min(width, height) / 2 : view.radius
            color: "#0F000000"
            TintedIcon {
                anchors.fill: parent
                source: "qrc:/lirra/assets/images/playlistIcon/def_playlist_cover.svg"
                color: "#1F000000"
            }
        }
    }
}

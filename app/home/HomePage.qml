import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import "../widget"

// The home window: the rounded outer frame, the background, the layer switch
// (home content or full play page), the player bar, the queue drawer, the
// dialog layer and the toast. Its state is the "homePage" model.
Item {
    id: home
    objectName: "homeWindow"

    Item {
        id: frame
        objectName: "homeFrame"
        anchors.fill: parent
        visible: !homePage.renderingPaused
        // The rounded corners are cut by the shader itself: the window's
        // layer needs no second one for a mask. The software renderer draws
        // no shader: there the frame is drawn straight and the window's shape
        // (HomePage) cuts the corners, without antialiasing.
        layer.enabled: homePage.frameRadius > 0 && GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: ShaderEffect {
            property size itemSize: Qt.size(width, height)
            property real radius: homePage.frameRadius
            property rect sourceRect: Qt.rect(0, 0, 1, 1)
            vertexShader: "qrc:/lirra/widget/shaders/rounded_mask.vert.qsb"
            fragmentShader: "qrc:/lirra/widget/shaders/rounded_mask.frag.qsb"
        }

        Rectangle {
            anchors.fill: parent
            color: appRoot.colors.PLAY_BG
            Behavior on color { ColorAnimation { duration: appRoot.themeAnimationMs } }
        }

        // 1. The background: the playing song's blurred cover on the
        // recommendation page.
        SlotLoader {
            objectName: "playBackSlot"
            anchors.fill: parent
            type: "PlayBackView"
            active: built && homePage.showsPlayBack
        }

        // 2. The layer switch; both layers stay alive while hidden.
        StackLayout {
            objectName: "homeLayerSwitch"
            anchors.fill: parent
            currentIndex: homePage.homeIndex

            Item {
                RightContent {
                    anchors.fill: parent
                    anchors.bottomMargin: 80
                }
            }
            SlotLoader {
                objectName: "playPageSlot"
                type: "PlayPage"
            }
        }

        // 3. The player bar.
        SlotLoader {
            objectName: "playerBarSlot"
            type: "PlayerBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 4
            height: 76
        }

        // The frame's end drawer: the playing queue (it opens and closes by
        // homePage.endDrawerOpen).
        SlotLoader {
            objectName: "endDrawerSlot"
            type: "PlayingPlaylistDrawer"
            anchors.fill: parent
        }
    }

    DialogLayer {
        anchors.fill: parent
    }

    ToastView {
        anchors.fill: parent
    }
}

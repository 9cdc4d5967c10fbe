import QtQuick
import Lirra.Views 1.0

// The desktop-lyric window's page. All state and rules are lyricPage's
// (DesktopLyricPageModel); this file only shows them and forwards the
// pointer and the clicks.
Item {
    id: root
    objectName: "desktopLyricPage"
    property int windowId: -1
    readonly property var page: lyricPage
    readonly property string icons: "qrc:/lirra/assets/images/"

    // The whole window: hover, drag and the release that closes the popup.
    Rectangle {
        objectName: "lyricBackground"
        anchors.fill: parent
        color: page.backgroundColor
    }
    MouseArea {
        id: dragArea
        anchors.fill: parent
        hoverEnabled: true
        property point pressedAt
        property bool dragging: false
        onEntered: page.pointerEntered()
        onExited: page.pointerLeft()
        onPressed: (mouse) => { pressedAt = Qt.point(mouse.x, mouse.y); dragging = false }
        onPositionChanged: (mouse) => {
            if (pressed && !dragging && Math.abs(mouse.x - pressedAt.x) + Math.abs(mouse.y - pressedAt.y) > 4) {
                dragging = true
                page.dragStarted()
            }
        }
        onReleased: { page.tapReleased(); page.pointerReleased() }
    }

    component IconButton: Item {
        id: btn
        property string icon
        property color tint: "transparent"
        property real iconSize: 28
        property string tip: ""
        signal clicked()
        width: iconSize; height: iconSize
        Rectangle {
            anchors.fill: parent
            radius: 6
            color: hoverArea.containsMouse ? "#1AFFFFFF" : "transparent"
        }
        TintedIcon { anchors.fill: parent; source: root.icons + btn.icon; color: btn.tint }
        MouseArea {
            id: hoverArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: btn.clicked()
        }
        Rectangle {
            visible: btn.tip !== "" && hoverArea.containsMouse
            anchors.top: parent.bottom
            anchors.topMargin: 4
            anchors.horizontalCenter: parent.horizontalCenter
            width: tipText.implicitWidth + 12; height: tipText.implicitHeight + 6
            radius: 4; color: "#E6393939"
            Text { id: tipText; textFormat: Text.PlainText; anchors.centerIn: parent; text: btn.tip; color: "white"; font.pixelSize: 12 }
        }
    }

    Column {
        anchors.fill: parent
        // Top bar.
        Item {
            width: parent.width; height: 53
            Row {
                anchors.left: parent.left; anchors.leftMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                IconButton {
                    objectName: "logoButton"
                    visible: page.controlsVisible
                    icon: "desk_lyric/logo.svg"; iconSize: 30
                    onClicked: page.clickHome()
                }
            }
            Row {
                anchors.right: parent.right; anchors.rightMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                spacing: 15
                IconButton {
                    objectName: "settingButton"
                    visible: page.controlsVisible
                    icon: "desk_lyric/setting.svg"
                    onClicked: page.openSetting()
                }
                Item {
                    objectName: "lockButton"
                    visible: page.hovered
                    width: 28; height: 28
                    Rectangle { anchors.fill: parent; radius: 6; color: page.isLock ? "#75000000" : "transparent" }
                    IconButton {
                        anchors.fill: parent
                        icon: page.isLock ? "desk_lyric/lock.svg" : "desk_lyric/unlock.svg"
                        onClicked: page.toggleLock()
                    }
                }
                IconButton {
                    objectName: "closeButton"
                    visible: page.controlsVisible
                    icon: "desk_lyric/close.svg"
                    onClicked: page.clickClose()
                }
            }
        }
        // Lyric area: takes no pointer input, so a press on it drags.
        Item {
            width: parent.width
            height: parent.height - 53 - 63
            KaraokeLyricView {
                objectName: "deskLyricView"
                anchors.centerIn: parent
                width: page.lyricAreaWidth
                height: page.lyricAreaHeight
                model: page.lyricModel
                lyricStyle: page.lyricUI
                position: page.position
                playing: page.isPlay
                updateFlag: page.updateFlag
                emptyText: "暂无歌词"
                interactive: false
            }
        }
        // Bottom bar.
        Item {
            width: parent.width; height: 53
            Row {
                anchors.centerIn: parent
                visible: page.controlsVisible
                spacing: 35
                IconButton { objectName: "preButton"; icon: "desk_lyric/pre.svg"; tip: "上一曲"; onClicked: page.clickPre() }
                IconButton {
                    objectName: "playButton"
                    icon: page.isPlay ? "desk_lyric/pause.svg" : "desk_lyric/play.svg"
                    tint: "#08F9BF"
                    tip: page.isPlay ? "暂停" : "播放"
                    onClicked: page.clickPlay()
                }
                IconButton { objectName: "nextButton"; icon: "desk_lyric/next.svg"; tip: "下一曲"; onClicked: page.clickNext() }
            }
            IconButton {
                objectName: "likeButton"
                visible: page.controlsVisible
                anchors.right: parent.right; anchors.rightMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                icon: page.isLike ? "playbar/playbar_fav_sel.svg" : "playbar/playbar_fav_unsel.svg"
                tint: page.isLike ? "#FF444F" : "#99FFFFFF"
                onClicked: page.clickLike()
            }
        }
        Item { width: parent.width; height: 10 }
    }

    component Panel: Rectangle {
        color: "#393939"
        radius: 10
        border.width: 1
        border.color: "#0FFFFFFF"
    }

    // Settings popup.
    Panel {
        objectName: "settingPopup"
        visible: page.showSetting
        y: 40; x: parent.width - 80 - width
        width: 92; height: page.settingHeight
        Column {
            anchors.fill: parent
            anchors.topMargin: 6
            Repeater {
                model: page.isFL ? 3 : 2
                delegate: Item {
                    required property int index
                    width: 92; height: 30
                    Text {
                        textFormat: Text.PlainText
                        anchors.left: parent.left; anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: ["字体大小", "字体颜色", "翻译歌词"][index]
                        color: "white"; font.pixelSize: 14
                    }
                    TintedIcon {
                        anchors.right: parent.right; anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14; height: 14
                        visible: index < 2 || page.isOpenFL
                        source: root.icons + (index < 2 ? "desk_lyric/right.svg" : "desk_lyric/confirm.svg")
                    }
                    MouseArea {
                        anchors.fill: parent
                        hoverEnabled: true
                        onEntered: { if (index === 0) page.setShowFontSize(true); if (index === 1) page.setShowFontColor(true) }
                        onExited: { if (index === 0) page.setShowFontSize(false); if (index === 1) page.setShowFontColor(false) }
                        onClicked: { if (index === 2) page.toggleOpenFL() }
                    }
                }
            }
        }
    }

    // Font-size submenu.
    Panel {
        objectName: "fontSizeMenu"
        visible: page.showFontSize
        y: 40; x: parent.width - 32 - width
        width: 50; height: sizeColumn.implicitHeight + 8
        z: 2
        MouseArea {
            anchors.fill: parent; hoverEnabled: true
            onEntered: page.setShowFontSize(true)
            onExited: page.setShowFontSize(false)
        }
        Column {
            id: sizeColumn
            anchors.top: parent.top; anchors.topMargin: 4
            Repeater {
                model: page.fontSizes
                delegate: Item {
                    required property int modelData
                    width: 50; height: 22
                    Text { textFormat: Text.PlainText; anchors.left: parent.left; anchors.leftMargin: 8; anchors.verticalCenter: parent.verticalCenter
                           text: modelData; color: "white"; font.pixelSize: 12 }
                    TintedIcon { visible: modelData === page.fontSize; width: 12; height: 12
                                 anchors.right: parent.right; anchors.rightMargin: 6; anchors.verticalCenter: parent.verticalCenter
                                 source: root.icons + "desk_lyric/confirm.svg" }
                    MouseArea { anchors.fill: parent; hoverEnabled: true
                                onEntered: page.setShowFontSize(true)
                                onClicked: page.pickFontSize(modelData) }
                }
            }
        }
    }

    // Colour submenu.
    Panel {
        objectName: "fontColorMenu"
        visible: page.showFontColor
        y: 40; x: parent.width - 12 - width
        width: 70; height: 75
        z: 2
        MouseArea {
            anchors.fill: parent; hoverEnabled: true
            onEntered: page.setShowFontColor(true)
            onExited: page.setShowFontColor(false)
        }
        Column {
            anchors.top: parent.top; anchors.topMargin: 3
            Repeater {
                model: page.fontColors
                delegate: Item {
                    required property var modelData
                    width: 70; height: 23
                    Text { textFormat: Text.PlainText; anchors.left: parent.left; anchors.leftMargin: 8; anchors.verticalCenter: parent.verticalCenter
                           text: modelData.label; color: "white"; font.pixelSize: 12 }
                    TintedIcon { visible: modelData.name === page.fontColor; width: 12; height: 12
                                 anchors.right: parent.right; anchors.rightMargin: 6; anchors.verticalCenter: parent.verticalCenter
                                 source: root.icons + "desk_lyric/confirm.svg" }
                    MouseArea { anchors.fill: parent; hoverEnabled: true
                                onEntered: page.setShowFontColor(true)
                                onClicked: page.pickFontColor(modelData.name) }
                }
            }
        }
    }
}

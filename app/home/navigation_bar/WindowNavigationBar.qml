import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import Lirra.Account 1.0
import "../../route"
import "../../widget"
import ".."

// The navigation bar: back and forward, refresh, the search box, the
// free-time indicator, the user button with its menu and the settings
// button, bottom-aligned with 30 free below. It lies in the window's drag
// area (RightContent); the buttons take their own clicks and double clicks.
Item {
    id: root
    objectName: "windowNavigationBar"
    height: 86

    WindowNavigationBarModel { id: bar }
    FreeTimeIndicatorModel { id: freeTime }

    Row {
        id: left
        x: 30
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30
        spacing: 10
        height: 32

        RouteControlButton { anchors.verticalCenter: parent.verticalCenter }
        CircleBtn {
            objectName: "navRefresh"
            size: 28
            anchors.verticalCenter: parent.verticalCenter
            onTapped: bar.refresh()
            TintedIcon {
                anchors.centerIn: parent
                width: 20; height: 20
                source: bar.asset("refresh.webp")
                color: bar.iconTint
            }
        }
        Rectangle {
            objectName: "navSearchBox"
            width: 210; height: 32; radius: 16
            color: appRoot.colors.MD4
            SlotLoader {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                type: "SearchTextFieldHintView"
            }
        }
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: 25
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30
        height: 28

        FreeTimeIndicatorProgress {
            indicator: freeTime
            dark: bar.darkLook
        }
        Item { width: 10; height: 1 }

        // The user button.
        Rectangle {
            id: userButton
            objectName: "navUserButton"
            width: bar.userButtonWidth
            height: 28
            radius: 55
            color: userHover.hovered ? Qt.lighter(bar.userButtonColor, 1.1) : bar.userButtonColor
            HoverHandler { id: userHover }
            TapHandler {
                gesturePolicy: TapHandler.ReleaseWithinBounds
                onTapped: if (bar.userButtonTapped()) userMenu.open()
                onDoubleTapped: {}
            }
            DragHandler { target: null; grabPermissions: PointerHandler.CanTakeOverFromAnything }
            Row {
                anchors.fill: parent
                Item { width: 6; height: 1 }
                ImageLoadView {
                    objectName: "navAvatar"
                    visible: bar.loggedIn
                    width: visible ? 18 : 0; height: 18
                    anchors.verticalCenter: parent.verticalCenter
                    circle: true
                    source: bar.avatarUrl
                }
                Item { width: 6; height: 1 }
                Text {
                    textFormat: Text.PlainText
                    objectName: "navNickname"
                    width: userButton.width - 6 - 6 - 11 - 12 - (bar.loggedIn ? 18 + 2 + 34 : 0)
                    anchors.verticalCenter: parent.verticalCenter
                    text: bar.nickname
                    font.pixelSize: 12
                    color: bar.nicknameColor
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Item { visible: bar.loggedIn; width: 2; height: 1 }
                TintedIcon {
                    visible: bar.loggedIn
                    width: 34; height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    source: bar.vipIcon
                }
                TintedIcon {
                    width: 12; height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    source: bar.asset("user_dropdown.webp")
                    color: bar.iconTint
                }
            }

            Popup {
                id: userMenu
                objectName: "navUserMenu"
                y: userButton.height
                width: 150
                padding: 0
                enabled: bar.menuEnabled
                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
                background: Rectangle { radius: 10; color: appRoot.colors.BG2 }
                contentItem: Column {
                    Repeater {
                        model: bar.menuRows
                        delegate: Item {
                            id: row
                            required property var modelData
                            objectName: "navUserMenuRow_" + modelData.value
                            width: 150
                            height: modelData.height
                            Rectangle {
                                y: row.modelData.top
                                width: parent.width
                                height: parent.height - row.modelData.top - row.modelData.bottom
                                color: rowHover.hovered ? appRoot.colors.MD4 : "transparent"
                                Row {
                                    anchors.fill: parent
                                    Item { width: 14; height: 1 }
                                    TintedIcon {
                                        width: 20; height: 20
                                        anchors.verticalCenter: parent.verticalCenter
                                        source: row.modelData.icon
                                        color: appRoot.colors.C3
                                    }
                                    Item { width: 12; height: 1 }
                                    Text {
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: row.modelData.label
                                        font.pixelSize: 12
                                        lineHeight: 1.0
                                        color: appRoot.colors.C3
                                    }
                                }
                                HoverHandler { id: rowHover }
                                TapHandler {
                                    onTapped: {
                                        userMenu.close()
                                        bar.chooseMenu(row.modelData.value)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        Item { width: 5; height: 1 }
        CircleBtn {
            objectName: "navSettings"
            size: 28
            onTapped: bar.openSettings()
            TintedIcon {
                anchors.centerIn: parent
                width: 20; height: 20
                source: bar.asset("setting.webp")
                color: appRoot.colors.C3
            }
        }
    }
}

import QtQuick
import Lirra.Views 1.0
import "../../route"

// The option popup over the window, in its fade route: a panel 150 wide,
// its top at the opening row's window y - 40, its right edge 40 from the
// window's right. A press outside the panel closes it; a tap on an option
// selects it. Once closed it fades out, taking no input, and reports gone.
FadeRoute {
    id: root
    objectName: "settingPopupMenu"
    required property QtObject menu
    property bool leaving: false
    signal gone()
    anchors.fill: parent
    enabled: !leaving
    Component.onCompleted: open()
    onLeavingChanged: if (leaving) close()
    onClosed: gone()

    MouseArea {
        objectName: "popupOutside"
        anchors.fill: parent
        onPressed: root.menu.dismiss()
    }
    Rectangle {
        id: panel
        objectName: "popupPanel"
        visible: root.menu.options.length > 0
        width: 150
        height: list.height + 16
        x: root.width - width - 40
        y: root.mapFromItem(null, 0, root.menu.anchorY - 40).y
        radius: 8
        color: appRoot.isDark ? "#2A2A2E" : "#FFFFFF"
        border.color: appRoot.colors.MD2
        MouseArea { anchors.fill: parent }
        Column {
            id: list
            y: 8
            width: parent.width
            Repeater {
                model: root.menu.options
                delegate: Item {
                    id: option
                    required property int index
                    required property string modelData
                    objectName: "popupOption_" + index
                    width: list.width
                    height: 36
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: option.modelData
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: appRoot.colors.C1
                        }
                        Image {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: root.menu.badges[option.index] !== ""
                            source: visible ? "qrc:/lirra/assets/images/" + root.menu.badges[option.index] : ""
                            height: 14
                            fillMode: Image.PreserveAspectFit
                        }
                    }
                    Rectangle {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16; height: 16; radius: 8
                        readonly property bool selected: root.menu.selectedIndex === option.index
                        color: selected ? "#08F9BF" : "transparent"
                        border.width: selected ? 0 : 1
                        border.color: appRoot.colors.C4
                        TintedIcon {
                            anchors.centerIn: parent
                            visible: parent.selected
                            width: 12; height: 12
                            source: "qrc:/lirra/assets/images/default/ic_selected.svg"
                            color: "#000000"
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.menu.select(option.index)
                    }
                }
            }
        }
    }
}

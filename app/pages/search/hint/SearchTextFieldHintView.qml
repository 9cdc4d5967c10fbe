import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../../../widget"

// The search box of the navigation bar: a one-line field ("搜索音乐") with
// the search icon on its right, and under it, while it has the focus, the
// hint panel (hot words and history, or the suggestions of the text).
Item {
    id: box
    objectName: "searchBox"
    width: 186
    height: 32

    SearchTextFieldHintModel { id: hint }

    // The navigation bar draws the box's rounded background.
    TextField {
        id: field
        objectName: "searchField"
        anchors.left: parent.left
        anchors.right: icon.left
        anchors.verticalCenter: parent.verticalCenter
        placeholderText: "搜索音乐"
        placeholderTextColor: SongViewTheme.weak
        color: SongViewTheme.darkLook ? "#FFFFFF" : "#000000"
        font.pixelSize: 14
        background: null
        selectByMouse: true
        onTextChanged: hint.textChanged(text)
        onActiveFocusChanged: hint.focusChanged(activeFocus)
        onAccepted: hint.doSearch(text)
        Keys.onPressed: (event) => { event.accepted = hint.keyPressed(event.key) }
        TapHandler {
            acceptedButtons: Qt.LeftButton
            onDoubleTapped: field.selectAll()
        }
    }
    Image {
        id: icon
        objectName: "searchIcon"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 18; height: 18
        source: "qrc:/lirra/assets/images/search.svg"
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: hint.doSearch(field.text)
        }
    }
    Connections {
        target: hint
        function onBoxTextRequested(text) { if (field.text !== text) field.text = text }
        function onUnfocusRequested() { field.focus = false; box.forceActiveFocus() ; field.focus = false }
    }

    Popup {
        id: panel
        objectName: "searchHintPanel"
        x: -13
        y: box.height + 0.8
        width: 266
        height: hint.panelHeight
        padding: 0
        visible: hint.panelOpen && hint.panelHeight > 0
        closePolicy: Popup.NoAutoClose
        focus: false
        enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 } }
        background: Rectangle {
            radius: 10
            color: SongViewTheme.darkLook ? "#2A2A2A" : "#FFFFFF"
            border.color: "#14000000"
        }
        contentItem: Column {
            topPadding: 5
            Repeater {
                model: hint.rows
                delegate: Item {
                    id: row
                    required property var modelData
                    readonly property bool head: modelData.head
                    readonly property bool selected: !head && modelData.number === hint.curIndex
                    objectName: head ? "hintHead" : "hintRow_" + modelData.number
                    width: 266
                    height: 36
                    Rectangle {
                        anchors.fill: parent
                        anchors.leftMargin: 6
                        anchors.rightMargin: 6
                        radius: 6
                        visible: row.selected
                        color: SongViewTheme.darkLook ? "#1AFFFFFF" : "#0F000000"
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: row.head
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.modelData.text
                        font.pixelSize: 12
                        color: SongViewTheme.weak
                    }
                    RichTextWithColorLessWidget {
                        visible: !row.head
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.right: tag.left
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        fullText: row.head ? "" : row.modelData.text
                        keyword: hint.panelMode === "keyword" ? hint.currentText : ""
                        normalColor: SongViewTheme.strong
                        highlightColor: "#08C9A0"
                        font.pixelSize: 14
                    }
                    Image {
                        id: tag
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: visible ? 28 : 0
                        height: 16
                        visible: !row.head && row.modelData.tag !== ""
                        source: visible ? "qrc:/lirra/" + row.modelData.tag : ""
                    }
                    Image {
                        objectName: "hintDelete"
                        visible: row.head && row.modelData.delete === true
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16; height: 16
                        opacity: hint.deleteHover ? 1.0 : 0.6
                        source: "qrc:/lirra/assets/images/search/icon_search_delete.png"
                        HoverHandler { onHoveredChanged: hint.deleteHover = hovered }
                        TapHandler { onTapped: hint.deleteHistory() }
                    }
                    HoverHandler {
                        enabled: !row.head
                        onHoveredChanged: hovered ? hint.hoverRow(row.modelData.number)
                                                  : hint.leaveRow(row.modelData.number)
                    }
                    TapHandler {
                        enabled: !row.head
                        onTapped: hint.clickRow(row.modelData.number)
                    }
                }
            }
        }
    }
}

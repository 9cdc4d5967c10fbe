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

    SearchTextFieldHintModel { id: hintModel }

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
        onTextChanged: hintModel.textChanged(text)
        onActiveFocusChanged: hintModel.focusChanged(activeFocus)
        onAccepted: hintModel.doSearch(text)
        Keys.onPressed: (event) => { event.accepted = hintModel.keyPressed(event.key) }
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
            onClicked: hintModel.doSearch(field.text)
        }
    }
    Connections {
        target: hintModel
        function onBoxTextRequested(text) { if (field.text !== text) field.text = text }
        function onUnfocusRequested() { field.focus = false; box.forceActiveFocus() ; field.focus = false }
    }

    Popup {
        id: panel
        objectName: "searchHintPanel"
        x: -13
        y: box.height + 0.8
        width: 266
        height: hintModel.panelHeight
        padding: 0
        visible: hintModel.panelOpen && hintModel.panelHeight > 0
        closePolicy: Popup.NoAutoClose
        focus: false
        enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 } }
        background: Rectangle {
            radius: 10
            color: SongViewTheme.darkLook ? "#2A2A2A" : "#FFFFFF"
            border.color: "#14000000"
        }
        contentItem: Loader {
            sourceComponent: hintModel.panelMode === "keyword" ? keywordPanel : defaultPanel
        }
        Component {
            id: defaultPanel
            SearchHintDefaultWidget { hint: hintModel }
        }
        Component {
            id: keywordPanel
            SearchHintKeywordWidget { hint: hintModel }
        }
    }
}

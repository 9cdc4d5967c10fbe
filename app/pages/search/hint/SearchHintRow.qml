import QtQuick
import Lirra.Views 1.0
import "../../../widget"

// One row of a hint panel: a head ("热门搜索", "搜索历史" with its delete
// button) or a text to search, highlighted while the arrow keys select it,
// with the keyword marked in a suggestion and the picture of its type.
Item {
    id: row
    required property var modelData
    // The box's SearchTextFieldHintModel.
    property var hint
    readonly property bool head: modelData.head
    readonly property bool selected: !head && modelData.number === row.hint.curIndex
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
        keyword: row.hint.panelMode === "keyword" ? row.hint.currentText : ""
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
        opacity: row.hint.deleteHover ? 1.0 : 0.6
        source: "qrc:/lirra/assets/images/search/icon_search_delete.png"
        HoverHandler { onHoveredChanged: row.hint.deleteHover = hovered }
        TapHandler { onTapped: row.hint.deleteHistory() }
    }
    HoverHandler {
        enabled: !row.head
        onHoveredChanged: hovered ? row.hint.hoverRow(row.modelData.number)
                                  : row.hint.leaveRow(row.modelData.number)
    }
    TapHandler {
        enabled: !row.head
        onTapped: row.hint.clickRow(row.modelData.number)
    }
}

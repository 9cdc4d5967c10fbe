import QtQuick

// The hint panel of an empty search box: the hot words under "热门搜索",
// then the history under "搜索历史" with its delete button.
Column {
    id: panel
    objectName: "searchHintDefault"
    // The box's SearchTextFieldHintModel.
    property var hint
    topPadding: 5
    Repeater {
        model: panel.hint.rows
        delegate: SearchHintRow { hint: panel.hint }
    }
}

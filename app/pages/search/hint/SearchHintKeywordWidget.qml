import QtQuick

// The hint panel of a search box with text: the service's suggestions for
// the text, the text marked in each.
Column {
    id: panel
    objectName: "searchHintKeyword"
    // The box's SearchTextFieldHintModel.
    property var hint
    topPadding: 5
    Repeater {
        model: panel.hint.rows
        delegate: SearchHintRow { hint: panel.hint }
    }
}

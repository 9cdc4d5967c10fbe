import QtQuick

// One line of text with every occurrence of the keyword highlighted (any
// case, taken literally), cut with an ellipsis.
Text {
    property string fullText: ""
    property string keyword: ""
    property color normalColor: appRoot.colors.C1
    property color highlightColor: appRoot.colors.B2
    textFormat: Text.StyledText
    text: commonWidget.highlight(fullText, keyword, normalColor, highlightColor)
    maximumLineCount: 1
    elide: Text.ElideRight
    wrapMode: Text.WrapAnywhere
}

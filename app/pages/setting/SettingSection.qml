import QtQuick

// One section block of the settings page: 24 of space, the heading (14,
// light, 50 %), 11.6 of space and the section's content.
Column {
    id: section
    property string title
    default property alias content: body.data
    width: parent ? parent.width : 0
    Item { width: 1; height: 24 }
    Text {
        width: parent.width
        text: section.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 14
        font.weight: Font.Light
        color: appRoot.colors.C1
        opacity: 0.5
    }
    Item { width: 1; height: 11.6 }
    Column {
        id: body
        width: parent.width
    }
}

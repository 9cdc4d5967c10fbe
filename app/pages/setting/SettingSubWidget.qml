import QtQuick

// The section card: its rows in a column on the theme colour MD5, corner
// radius 12.
Rectangle {
    default property alias rows: column.data
    width: parent ? parent.width : 0
    height: column.height
    radius: 12
    color: appRoot.colors.MD5
    Column {
        id: column
        width: parent.width
    }
}

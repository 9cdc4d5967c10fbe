import QtQuick

// The empty-data view: the picture and 8 below it the message.
Rectangle {
    id: emptyView
    // undefined: the default message; "" shows the picture alone.
    property var message
    property color emptyBkColor: "transparent"
    color: emptyBkColor

    Column {
        anchors.centerIn: parent
        spacing: 8
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 150
            height: 150
            sourceSize: Qt.size(150, 150)
            source: "qrc:/lirra/assets/images/default/data_empty.svg"
        }
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text !== ""
            text: emptyView.message === undefined ? commonWidget.noDataMessage("") : emptyView.message
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            color: appRoot.colors.C3
        }
    }
}

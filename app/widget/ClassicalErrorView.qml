import QtQuick

// The network-error view: the picture, the message and a retry button.
Rectangle {
    id: errorView
    property string message: ""
    property string buttonText: ""
    property color errBkColor: "transparent"
    signal retry()
    color: errBkColor

    Column {
        anchors.centerIn: parent
        spacing: 0
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 150
            height: 150
            sourceSize: Qt.size(150, 150)
            source: "qrc:/lirra/assets/images/default/net_error.svg"
        }
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: commonWidget.errorMessage(errorView.message)
            font.pixelSize: 14
            color: appRoot.colors.C3
        }
        Item { width: 1; height: 21 }
        Rectangle {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 100
            height: 36
            radius: 18
            color: appRoot.colors.MD4
            Text {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: commonWidget.retryButton(errorView.buttonText)
                font.pixelSize: 14
                color: appRoot.colors.C3
            }
            TapHandler { onTapped: errorView.retry() }
        }
    }
}

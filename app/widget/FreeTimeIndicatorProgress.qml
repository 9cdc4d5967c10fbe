import QtQuick

// The free-time control of the navigation bar: an empty 28 x 28 square when
// hidden; else the time pill with the free-time button over its left end.
Item {
    id: root
    objectName: "freeTimeIndicator"
    required property QtObject indicator
    property bool dark: false
    implicitWidth: root.indicator.shown && root.indicator.hasTime ? pill.width : 28
    implicitHeight: 28

    Rectangle {
        id: pill
        visible: root.indicator.shown && root.indicator.hasTime
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        height: 28
        radius: 14
        width: 34.5 + timeText.implicitWidth + 10
        color: root.dark ? "#33FFFFFF" : "#14000000"
        Text {
            id: timeText
            textFormat: Text.PlainText
            objectName: "freeTimeText"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: root.indicator.timeText
            font.pixelSize: 9
            lineHeight: 1
            color: root.dark ? "#FFFFFF" : "#000000"
        }
    }

    Rectangle {
        objectName: "freeTimeButton"
        visible: root.indicator.shown
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        width: 28
        height: 28
        radius: 14
        color: hover.containsMouse ? (root.dark ? "#2A5AEBC9" : "#FFFFFF") : (root.dark ? "#145AEBC9" : "#99FFFFFF")
        Text {
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: "free"
            font.pixelSize: 8
            font.bold: true
            color: "#08C99A"
        }
        MouseArea {
            id: hover
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: root.indicator.tap()
        }
    }
}

import QtQuick

// The album notice: white text on a dark, translucent, rounded box, shown as
// the toast's own view; a tap on the box dismisses the toast.
Rectangle {
    objectName: "albumNotice"
    implicitWidth: notice.implicitWidth + 40
    implicitHeight: notice.implicitHeight + 24
    radius: 8
    color: "#CC000000"

    Text {
        id: notice
        textFormat: Text.PlainText
        anchors.centerIn: parent
        horizontalAlignment: Text.AlignHCenter
        text: "该歌曲属于数专，请到莉拉音乐App购买>>"
        font.pixelSize: 15
        color: "#FFFFFF"
    }

    MouseArea {
        objectName: "albumNoticeTap"
        anchors.fill: parent
        onClicked: toast.dismissShown()
    }
}

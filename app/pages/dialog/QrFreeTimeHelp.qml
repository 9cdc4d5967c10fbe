import QtQuick

// The help bubble beside the unlock dialog while the pointer is over
// "查看方法": where the phone app's scanner is.
Item {
    id: root
    required property QtObject model
    anchors.fill: parent
    Rectangle {
        visible: root.model.helpShown
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: 290
        width: 220
        height: 80
        radius: 10
        color: "#FFFFFF"
        border.color: "#1A000000"
        Column {
            anchors.centerIn: parent
            spacing: 8
            Text { textFormat: Text.PlainText; text: "播放页右上角-搜索"; font.pixelSize: 13; color: "#000000" }
            Text { textFormat: Text.PlainText; text: "搜索框点击-扫一扫"; font.pixelSize: 13; color: "#000000" }
        }
    }
}

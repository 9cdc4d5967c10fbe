import QtQuick
import "../../widget/flyout"

// The help bubble beside the unlock dialog while the pointer is over
// "查看方法": where the phone app's scanner is, as a picture with its two
// captions in the speech bubble, its arrow towards the dialog.
Item {
    id: root
    required property QtObject model
    anchors.fill: parent
    BubbleWidget {
        objectName: "helpBubble"
        visible: root.model.helpShown
        anchors.centerIn: parent
        // Beside the 313 wide dialog, with 8 between them.
        anchors.horizontalCenterOffset: 313 / 2 + 8 + width / 2
        backgroundColor: root.model.isDark ? "#2A2A2E" : "#FFFFFF"
        strokeColor: root.model.isDark ? "#1AFFFFFF" : "#1A000000"
        Column {
            spacing: 8
            Image {
                objectName: "helpPicture"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 240; height: 180
                sourceSize: Qt.size(240, 180)
                source: "qrc:/lirra/assets/images/qr_login_preview2.svg"
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 24
                Text { textFormat: Text.PlainText; text: "播放页右上角-搜索"; font.pixelSize: 12; color: root.model.isDark ? "#CCFFFFFF" : "#CC000000" }
                Text { textFormat: Text.PlainText; text: "搜索框点击-扫一扫"; font.pixelSize: 12; color: root.model.isDark ? "#CCFFFFFF" : "#CC000000" }
            }
        }
    }
}

import QtQuick
import Lirra.Widgets

// The loading, error and empty views of a dialog while its data is not
// shown. state: "loading", "failed" or "noData".
Item {
    id: view
    property string state: "loading"
    property bool dark: false
    signal retry()

    LoadingAnimation {
        id: anim
        anchors.centerIn: parent
        width: 56; height: 56
        visible: view.state === "loading"
        kind: LoadingAnimation.Loading
        NumberAnimation on progress {
            from: 0; to: 1
            duration: anim.durationMs
            loops: Animation.Infinite
            running: anim.visible
        }
    }
    Column {
        anchors.centerIn: parent
        spacing: 12
        visible: view.state === "failed"
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: "加载失败"
            font.pixelSize: 14
            color: view.dark ? "#99FFFFFF" : "#99000000"
        }
        Rectangle {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80
            height: 30
            radius: 15
            color: "#08F9BF"
            Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "重试"; font.pixelSize: 13; color: "#000000" }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: view.retry() }
        }
    }
    Text {
        textFormat: Text.PlainText
        objectName: "noDataText"
        anchors.centerIn: parent
        visible: view.state === "noData"
        text: "暂无记录"
        font.pixelSize: 14
        // The dialogs' third text colour.
        color: view.dark ? "#99FFFFFF" : "#99000000"
    }
}

import QtQuick
import Lirra.Views 1.0

// The delete-list dialog. "确定" runs the model's confirm step and the
// dialog stays until the service answered; "取消" and a click outside close
// it without a result.
Item {
    id: dialog
    objectName: "delPlaylistDialog"
    property var model
    anchors.fill: parent

    MouseArea { anchors.fill: parent; onClicked: dialog.model.cancel() }

    Rectangle {
        anchors.centerIn: parent
        width: 260; height: 160
        radius: 12
        color: SongViewTheme.colors.BG2
        MouseArea { anchors.fill: parent }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 24
            spacing: 12
            Text {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: dialog.model ? dialog.model.title : ""
                font.pixelSize: 18
                font.weight: Font.Medium
                color: SongViewTheme.darkLook ? "white" : "black"
            }
            Text {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: dialog.model ? dialog.model.message : ""
                font.pixelSize: 14
                color: SongViewTheme.colors.C3
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 22
            spacing: 16
            DialogButton {
                objectName: "delCancel"
                text: dialog.model ? dialog.model.cancelText : ""
                fill: SongViewTheme.colors.MD4
                ink: SongViewTheme.darkLook ? "white" : "black"
                onClicked: dialog.model.cancel()
            }
            DialogButton {
                objectName: "delConfirm"
                text: dialog.model ? dialog.model.confirmText : ""
                fill: "#08F9BF"
                ink: "black"
                opacity: dialog.model && dialog.model.busy ? 0.5 : 1
                onClicked: dialog.model.confirm()
            }
        }
    }
}

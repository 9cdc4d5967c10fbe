import QtQuick
import Lirra.Views 1.0

// The create-playlist dialog over the home body. Its state and buttons are
// the model's (CreatePlayListModel); a click outside closes it without a
// result, Enter does nothing.
Item {
    id: dialog
    objectName: "createPlaylistDialog"
    property var model
    anchors.fill: parent

    MouseArea { anchors.fill: parent; onClicked: dialog.model.dismiss() }

    Rectangle {
        objectName: "createPlaylistPanel"
        anchors.centerIn: parent
        width: 372; height: 218
        radius: 12
        color: SongViewTheme.colors.BG2
        MouseArea { anchors.fill: parent }

        Text {
            textFormat: Text.PlainText
            x: 30; y: 26
            text: "创建歌单"
            font.pixelSize: 18
            color: SongViewTheme.darkLook ? "white" : "black"
        }
        Rectangle {
            x: 30; y: 76
            width: 312; height: 40
            radius: 8
            color: SongViewTheme.colors.MD4
            TextInput {
                id: field
                objectName: "playlistNameField"
                x: 12
                width: parent.width - 70
                anchors.verticalCenter: parent.verticalCenter
                focus: true
                maximumLength: dialog.model ? dialog.model.maxLength : 20
                font.pixelSize: 14
                color: SongViewTheme.darkLook ? "white" : "black"
                clip: true
                onTextEdited: {
                    var kept = dialog.model.textEdited(text)
                    if (kept !== text) text = kept
                }
                Component.onCompleted: {
                    if (dialog.model) text = dialog.model.name
                    forceActiveFocus()
                }
                Text {
                    textFormat: Text.PlainText
                    visible: field.text.length === 0
                    text: "请输入歌单名称"
                    font.pixelSize: 14
                    color: SongViewTheme.colors.C3
                }
            }
            Text {
                textFormat: Text.PlainText
                objectName: "playlistNameCounter"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: dialog.model ? dialog.model.counter : ""
                font.pixelSize: 12
                color: SongViewTheme.colors.C3
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 30
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            spacing: 12
            DialogButton {
                objectName: "createCancel"
                text: "取消"
                fill: SongViewTheme.colors.MD4
                ink: SongViewTheme.darkLook ? "white" : "black"
                opacity: dialog.model && dialog.model.dimmed ? 0.5 : 1
                onClicked: dialog.model.cancel()
            }
            DialogButton {
                objectName: "createConfirm"
                text: "确定"
                fill: "#08F9BF"
                ink: "black"
                opacity: dialog.model && dialog.model.dimmed ? 0.5 : 1
                onClicked: dialog.model.confirm()
            }
        }
    }
}

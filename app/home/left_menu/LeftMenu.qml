import QtQuick
import Lirra.Views 1.0
import "../../widget"

// The left menu: the logo card, the main entries, "我的音乐" with the user's
// entries, then the own playlists. LeftMenuModel decides what is selected and
// what choosing an entry does.
Rectangle {
    id: root
    objectName: "leftMenu"
    width: 202
    radius: 8
    color: menuModel.background
    Behavior on color { ColorAnimation { duration: 200 } }

    LeftMenuModel { id: menuModel }

    Column {
        id: column
        x: 18
        width: 166

        LogoCard {
            logo: menuModel.logo
        }
        Repeater {
            model: menuModel.topItems
            delegate: MenuCellWidget {
                required property var modelData
                item: modelData
                selected: modelData.selected
                menu: menuModel
            }
        }
        Item {
            width: parent.width
            height: 36
            Text {
                textFormat: Text.PlainText
                x: 16
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                text: "我的音乐"
                font.pixelSize: 12
                color: appRoot.colors.C3
            }
        }
        Repeater {
            model: menuModel.myMusicItems
            delegate: MenuCellWidget {
                required property var modelData
                item: modelData
                selected: modelData.selected
                menu: menuModel
            }
        }
    }

    LeftMySelfPlaylist {
        x: 18
        width: 166
        anchors.top: column.bottom
        anchors.topMargin: 10
        anchors.bottom: parent.bottom
    }
}

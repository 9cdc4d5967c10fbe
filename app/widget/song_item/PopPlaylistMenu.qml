import QtQuick
import QtQuick.Controls
import Lirra.Views 1.0
import "../flyout"

// The "more" icon of a song row and its action menu. A click asks the
// owner for the menu's model (menuFor(), a PopPlaylistMenuModel) and opens
// it in a flyout at this anchor.
Item {
    id: more
    objectName: "popMore"
    property var menuFor: function() { return null }
    width: 50; height: 50

    TintedIcon {
        x: 20
        anchors.verticalCenter: parent.verticalCenter
        width: 20; height: 20
        source: "qrc:/lirra/assets/images/playlistIcon/icon_playlist_more.svg"
        color: SongViewTheme.colors.C3
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: more.open()
    }

    function open() {
        var model = menuFor()
        if (!model) return
        var host = Overlay.overlay
        var p = more.mapToItem(host, 0, 0)
        var page = flyoutComponent.createObject(host, { anchorRect: Qt.rect(p.x, p.y, more.width, more.height) })
        page.menuModel = model
    }

    Component {
        id: flyoutComponent
        Flyout {
            id: page
            property var menuModel
            content: MenuCustom {
                entries: page.menuModel ? page.menuModel.entries : []
                flyoutPage: page
                subMenuFor: function(key) { return key === "addTo" ? subComponent : null }
                onTriggered: (key, index) => page.menuModel.trigger(key)
            }
            Component {
                id: subComponent
                SubMenuLayer {
                    entries: page.menuModel.subEntries
                    rowWidth: page.menuModel.subRowWidth
                    onTriggered: (key, index) => page.menuModel.triggerSub(index)
                }
            }
        }
    }
}

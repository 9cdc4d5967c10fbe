import QtQuick
import Lirra.Views 1.0
import Lirra.Widgets 1.0
import ".."

// A context menu inside a flyout page: rows of `entries` ({key, text, icon,
// disabled, subMenu}) on a rounded background. A row with a sub-menu opens
// it after the pointer rested 100 ms on it, or at once on a click
// (SubMenuHover); every other row closes the flyout and then reports
// `triggered`. Sub-menus are layers of the flyout page, placed by
// FlyoutLayout; the menu's hover check closes an open sub-menu when the
// pointer moves over another part of this menu. A sub-menu row learns when
// it is made whether the menu lies inside a DisableAcrylic marker; the
// sub-menu it opens is then wrapped in a marker of its own.
Rectangle {
    id: menu
    objectName: "menuCustom"
    property var entries: []
    property real rowWidth: 160
    property Item flyoutPage
    // Makes the sub-menu of the entry with that key: a Component of a
    // MenuCustom, or null.
    property var subMenuFor: function(key) { return null }
    property real maxHeight: 100000
    signal triggered(string key, int index)
    color: SongViewTheme.colors.BG2
    radius: 10
    width: rowWidth
    height: Math.min(column.implicitHeight + 12, maxHeight)
    clip: true

    // Clamped at both ends, no bounce, with the thin scrollbar.
    Flickable {
        id: menuFlick
        objectName: "menuFlick"
        anchors.fill: parent
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        Column {
            id: column
            Repeater {
                model: menu.entries
                delegate: HoverMenuItem {
                    id: item
                    required property var modelData
                    required property int index
                    objectName: "menuRow_" + modelData.key + (modelData.key === "list" ? "_" + index : "")
                    text: modelData.text
                    icon: modelData.icon
                    disabled: modelData.disabled
                    rowWidth: menu.rowWidth
                    property var subLayer: null
                    // The sub-menu's marker, when it has one.
                    property var subMarker: null
                    // Told once, when the row is made.
                    readonly property bool inDisableAcrylic: modelData.subMenu === true
                                                             && commonWidget.disableAcrylicOf(menu) !== null
                    SubMenuHover {
                        id: subHover
                        onOpenChanged: open ? item.openSub() : item.closeSub()
                    }
                    function rectInPage() {
                        var p = item.mapToItem(menu.flyoutPage, 0, 0)
                        return Qt.rect(p.x, p.y, item.width, item.height)
                    }
                    function openSub() {
                        // The owner builds the sub-menu's entries first.
                        menu.triggered(modelData.key, index)
                        var c = menu.subMenuFor(modelData.key)
                        if (!c || !menu.flyoutPage) return
                        var host = menu.flyoutPage.layers
                        if (inDisableAcrylic) {
                            subMarker = subMarkerComponent.createObject(host)
                            host = subMarker
                        }
                        subLayer = c.createObject(host, { flyoutPage: menu.flyoutPage, rowRect: rectInPage() })
                    }
                    function closeSub() {
                        if (subLayer) subLayer.destroy()
                        if (subMarker) subMarker.destroy()
                        subLayer = null
                        subMarker = null
                    }
                    Component.onDestruction: closeSub()
                    onHoveredChanged: {
                        if (!modelData.subMenu) return
                        if (hovered) subHover.enter(); else subHover.leave()
                    }
                    onTapped: {
                        if (modelData.subMenu) {
                            subHover.click()
                            return
                        }
                        var key = modelData.key, i = index
                        if (menu.flyoutPage) menu.flyoutPage.close()
                        menu.triggered(key, i)
                    }
                    Connections {
                        target: menuHover
                        function onPointChanged() {
                            if (!modelData.subMenu || !subHover.open || !menu.flyoutPage) return
                            var p = menu.mapToItem(menu.flyoutPage, menuHover.point.position.x, menuHover.point.position.y)
                            subHover.parentPointerMoved(item.rectInPage(), p)
                        }
                    }
                }
            }
        }
    }
    HoverHandler { id: menuHover }
    // The marker around a sub-menu opened from inside a marker: it covers
    // the flyout page's layers, so the sub-menu keeps its place.
    Component {
        id: subMarkerComponent
        DisableAcrylic {
            objectName: "subMenuMarker"
            subMenu: true
            anchors.fill: parent
        }
    }
    FluentScrollBar {
        anchors.right: parent.right
        anchors.top: menuFlick.top
        anchors.bottom: menuFlick.bottom
        flickable: menuFlick
    }
}

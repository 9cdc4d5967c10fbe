import QtQuick
import QtQuick.Layouts
import Lirra.Views 1.0
import "../../../widget"

// The page "已购音乐": the title, the tabs "数字专辑" and "单曲" with the
// rounded indicator, and the two tab pages (PurchasedMusicPageModel).
Rectangle {
    id: root
    objectName: "purchasedMusicPage"
    property var routeArgs
    property string parentName
    property string pageName
    color: appRoot.pageBackground

    PurchasedMusicPageModel { id: page }

    Item {
        id: top
        width: parent.width
        height: 44
        Text {
            textFormat: Text.PlainText
            x: 40
            anchors.verticalCenter: parent.verticalCenter
            text: page.title
            font.pixelSize: 30
            font.weight: Font.DemiBold
            color: page.darkLook ? "white" : "black"
        }
    }
    Row {
        id: tabs
        objectName: "purchasedTabs"
        x: 30
        anchors.top: top.bottom
        height: 40
        Repeater {
            model: page.tabTitles
            delegate: Item {
                id: tab
                required property int index
                required property string modelData
                objectName: "purchasedTab_" + index
                width: label.implicitWidth + 20
                height: 40
                Rectangle {
                    anchors.fill: parent
                    radius: 6
                    color: tabHover.hovered ? appRoot.colors.MD4 : "transparent"
                }
                Text {
                    id: label
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: tab.modelData
                    font.pixelSize: 16
                    color: page.tabColors[tab.index]
                }
                MaterialIndicator {
                    anchors.fill: parent
                    visible: page.tabIndex === tab.index
                    barWidth: 15
                    barHeight: 4
                }
                HoverHandler { id: tabHover }
                TapHandler { onTapped: page.selectTab(tab.index) }
            }
        }
    }
    StackLayout {
        anchors.top: tabs.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        currentIndex: page.tabIndex
        PurchasedAlbumView { tab: page.albumView }
        PurchasedSingleView { tab: page.songView; page: page }
    }
}

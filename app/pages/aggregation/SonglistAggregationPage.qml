import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lirra.Views 1.0
import "../../widget"

// The playlist square: the heading "推荐歌单", one tab per category (the
// selected label in full colour, the others dimmed, the indicator under the
// selected one) and the selected tab's playlists. Every tab stays alive
// once shown.
Item {
    id: root
    objectName: "songlistAggregationPage"
    property var routeArgs
    property string parentName
    property string pageName

    SonglistAggregationPageModel { id: page }

    LoaderContainer {
        anchors.fill: parent
        loaderState: page.loaderState
        pSrc: page.pSrc
        onRetry: page.retry()

        ColumnLayout {
            anchors.fill: parent
            visible: page.tabTitles.length > 0
            spacing: 0
            Text {
                textFormat: Text.PlainText
                Layout.leftMargin: 34
                Layout.topMargin: 10
                text: "推荐歌单"
                font.pixelSize: 24
                font.weight: Font.DemiBold
                color: SongViewTheme.darkLook ? "#FFFFFF" : "#000000"
            }
            ListView {
                id: tabBar
                objectName: "squareTabBar"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.topMargin: 14
                Layout.preferredHeight: 36
                orientation: ListView.Horizontal
                clip: true
                model: page.tabTitles
                property int current: 0
                delegate: Item {
                    id: tab
                    required property string modelData
                    required property int index
                    objectName: "squareTab_" + index
                    width: label.implicitWidth + 20
                    height: 36
                    Text {
                        id: label
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: tab.modelData
                        font.pixelSize: 16
                        font.weight: tabBar.current === tab.index ? Font.DemiBold : Font.Normal
                        color: SongViewTheme.strong
                        opacity: tabBar.current === tab.index ? 1.0 : 0.6
                    }
                    MaterialIndicator {
                        anchors.fill: parent
                        visible: tabBar.current === tab.index
                        barWidth: 16
                        barHeight: 4
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: tabBar.current = tab.index
                    }
                }
            }
            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 10
                currentIndex: tabBar.current
                Repeater {
                    model: page.tabs
                    delegate: Loader {
                        required property var modelData
                        required property int index
                        readonly property bool current: tabBar.current === index
                        active: current || status === Loader.Ready
                        onCurrentChanged: if (current) modelData.shown()
                        Component.onCompleted: if (current) modelData.shown()
                        sourceComponent: SonglistAggregationView { tab: modelData }
                    }
                }
            }
        }
    }
}

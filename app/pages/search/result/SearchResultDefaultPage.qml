import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lirra.Views 1.0
import "../../../widget"

// The search result page: "搜索 <keyword>" with the keyword highlighted, the
// four tabs (歌曲, 歌单, 专辑, 歌手) and the selected tab's results. A tab
// loads when it is first shown and stays alive after.
Item {
    id: root
    objectName: "searchResultPage"
    property var routeArgs
    property string parentName
    property string pageName
    onRouteArgsChanged: page.routeArgs = routeArgs

    SearchResultPageModel { id: page }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RichTextWithColorLessWidget {
            objectName: "searchHeading"
            Layout.leftMargin: 17.5
            Layout.topMargin: 10
            Layout.fillWidth: true
            fullText: page.heading
            keyword: page.keyword
            normalColor: SongViewTheme.strong
            highlightColor: "#08C9A0"
            font.pixelSize: 24
            font.weight: Font.DemiBold
        }
        Item { Layout.preferredHeight: 21; Layout.fillWidth: true }
        Row {
            objectName: "searchTabBar"
            Layout.leftMargin: 8
            Repeater {
                model: page.titleList
                delegate: Item {
                    id: tab
                    required property string modelData
                    required property int index
                    readonly property bool selected: page.currentTab === index
                    objectName: "searchTab_" + index
                    width: label.implicitWidth + 38
                    height: label.implicitHeight + 9
                    Text {
                        id: label
                        textFormat: Text.PlainText
                        x: 18; y: 4
                        text: tab.modelData
                        font.pixelSize: 16
                        font.weight: tab.selected ? Font.DemiBold : Font.Normal
                        color: SongViewTheme.strong
                        opacity: tab.selected ? 1.0 : 0.8
                    }
                    MaterialIndicator {
                        anchors.fill: parent
                        visible: tab.selected
                        color: "#08F9BF"
                        barWidth: 16
                        barHeight: 4
                        bottomLeftRadius: 0
                        bottomRightRadius: 0
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: page.currentTab = tab.index
                    }
                }
            }
        }
        Item { Layout.preferredHeight: 18; Layout.fillWidth: true }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: page.currentTab
            Repeater {
                model: page.views
                delegate: Loader {
                    id: viewLoader
                    required property var modelData
                    required property int index
                    readonly property bool current: page.currentTab === index
                    active: current || status === Loader.Ready
                    onCurrentChanged: if (current) modelData.shown()
                    Component.onCompleted: if (current) modelData.shown()
                    sourceComponent: [songsView, listsView, albumsView, artistsView][index]
                    Component {
                        id: songsView
                        SearchSongBlock { view: viewLoader.modelData }
                    }
                    Component {
                        id: listsView
                        SearchSongListBlock { view: viewLoader.modelData }
                    }
                    Component {
                        id: albumsView
                        SearchAlbumBlock { view: viewLoader.modelData }
                    }
                    Component {
                        id: artistsView
                        SearchArtistBlock { view: viewLoader.modelData }
                    }
                }
            }
        }
    }
}

import QtQuick
import Lirra.Views 1.0
import Lirra.Widgets
import "../../widget"

// The settings page over SettingPageModel: five tabs over one column of
// five sections. The view reports its section offsets after the first
// frame and every scroll position; the model decides the tab.
Rectangle {
    id: root
    objectName: "settingPage"
    property var routeArgs
    property string parentName
    property string pageName
    color: appRoot.pageBackground

    SettingPageModel {
        id: page
        objectName: "pageModel"
        onScrollRequested: (offset) => {
            scrollAnim.to = Math.min(offset, Math.max(0, body.contentHeight - body.height))
            scrollAnim.restart()
        }
    }
    Component.onCompleted: page.start()
    Component.onDestruction: page.stop()

    NumberAnimation {
        id: scrollAnim
        target: body; property: "contentY"
        duration: 200
        easing.type: Easing.Linear
        onFinished: page.tabScrollFinished()
    }

    // The tab row.
    Row {
        id: tabs
        objectName: "settingTabs"
        x: 28
        height: 50
        Repeater {
            model: page.sectionTitles
            delegate: Item {
                id: tab
                required property int index
                required property string modelData
                objectName: "settingTab_" + index
                // The label is 65 wide; the tab pads it on both sides.
                width: 65 + 24
                height: 50
                Text {
                    anchors.centerIn: parent
                    text: tab.modelData
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    color: appRoot.colors.C1
                    opacity: page.tabIndex === tab.index ? 1 : 0.8
                }
                MaterialIndicator {
                    anchors.fill: parent
                    visible: page.tabIndex === tab.index
                    color: appRoot.colors.B2
                    barWidth: 16
                    barHeight: 4
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.tapTab(tab.index)
                }
            }
        }
    }

    Flickable {
        id: body
        objectName: "settingBody"
        anchors.top: tabs.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: page.scrolled(contentY)

        Column {
            id: column
            x: 40
            width: body.width - 80

            // 0: play quality
            SettingSection {
                id: s0
                title: page.sectionTitles[0]
                SettingSubWidget {
                    SettingSelectItem {
                        objectName: "qualityRow"
                        data: page.qualityRow
                        onOpenPopup: (x, y) => page.openPopup("quality", x, y)
                    }
                }
            }
            // 1: desktop lyric
            SettingSection {
                id: s1
                title: page.sectionTitles[1]
                Rectangle {
                    objectName: "lyricPreview"
                    width: parent.width
                    height: 160
                    radius: 12
                    color: page.preview.cardColor
                    Column {
                        anchors.centerIn: parent
                        spacing: 7
                        GradientTextPainter {
                            objectName: "previewFirstLine"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: column.width - 40
                            height: page.preview.fontSize + 5
                            text: page.preview.first
                            font.pixelSize: page.preview.fontSize
                            font.bold: true
                            colors: page.preview.gradient
                            shadowColor: page.preview.shadow ? "#80000000" : "transparent"
                        }
                        Text {
                            objectName: "previewSecondLine"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: page.preview.second
                            textFormat: Text.PlainText
                            font.pixelSize: page.preview.fontSize
                            font.bold: true
                            color: page.preview.color
                            style: page.preview.shadow ? Text.Raised : Text.Normal
                            styleColor: "#80000000"
                        }
                    }
                }
                Item { width: 1; height: 12 }
                SettingSubWidget {
                    SettingSelectItem {
                        objectName: "fontSizeRow"
                        data: page.fontSizeRow
                        onOpenPopup: (x, y) => page.openPopup("fontSize", x, y)
                    }
                    SettingSelectItem {
                        objectName: "fontColorRow"
                        data: page.fontColorRow
                        onOpenPopup: (x, y) => page.openPopup("fontColor", x, y)
                    }
                    SettingCommonView {
                        objectName: "translateRow"
                        title: "翻译歌词"
                        trailing: "switch"
                        switchOn: page.translateOn
                        onTapped: page.setTranslate(!page.translateOn)
                    }
                    SettingCommonView {
                        objectName: "lyricDefaultsRow"
                        title: "恢复默认"
                        onTapped: page.restoreLyricDefaults()
                    }
                }
            }
            // 2: shortcut keys
            SettingSection {
                id: s2
                title: page.sectionTitles[2]
                SettingSubWidget {
                    Repeater {
                        model: page.shortcuts
                        delegate: Item {
                            required property var modelData
                            width: column.width
                            height: 50
                            Text {
                                x: 20
                                width: 80
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.left
                                textFormat: Text.PlainText
                                font.pixelSize: modelData.header ? 12 : 14
                                color: modelData.header ? appRoot.colors.C5 : appRoot.colors.C1
                            }
                            Text {
                                anchors.right: parent.right
                                anchors.rightMargin: 20
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.right
                                textFormat: Text.PlainText
                                font.pixelSize: modelData.header ? 12 : 14
                                color: modelData.header ? appRoot.colors.C5 : appRoot.colors.C1
                            }
                        }
                    }
                }
            }
            // 3: use
            SettingSection {
                id: s3
                title: page.sectionTitles[3]
                SettingSubWidget {
                    SettingSelectItem {
                        objectName: "themeRow"
                        data: page.themeRow
                        onOpenPopup: (x, y) => page.openPopup("theme", x, y)
                    }
                    SettingSelectItem {
                        objectName: "closeRow"
                        data: page.closeRow
                        onOpenPopup: (x, y) => page.openPopup("close", x, y)
                    }
                    SettingCommonView {
                        objectName: "contactRow"
                        title: "联系客服"
                        onTapped: page.openContact()
                    }
                    SettingCommonView {
                        objectName: "feedbackHistoryRow"
                        title: "反馈历史"
                        onTapped: page.openFeedbackHistory()
                    }
                    SettingCommonView {
                        objectName: "clearCacheRow"
                        title: "清除缓存"
                        content: page.cacheSizeText
                        onTapped: page.clearCache()
                    }
                }
            }
            // 4: about
            SettingSection {
                id: s4
                title: page.sectionTitles[4]
                SettingSubWidget {
                    SettingCommonView {
                        objectName: "aboutRow"
                        title: "关于莉拉音乐"
                        onTapped: page.openAbout()
                    }
                    SettingCommonView {
                        objectName: "checkUpdateRow"
                        title: "检查更新"
                        onTapped: page.checkUpdate()
                    }
                    SettingCommonView {
                        objectName: "debugRow"
                        visible: page.debugEntry
                        height: visible ? 58 : 0
                        title: "测试入口"
                        onTapped: page.openDebug()
                    }
                }
            }
            Item { width: 1; height: Math.max(0, page.spacerHeight) }
        }
    }

    // The section offsets, once the first frame laid the column out.
    function measure() {
        const first = s0.mapToItem(null, 0, 0).y
        page.setSectionOffsets([s0, s1, s2, s3, s4].map(s => s.mapToItem(null, 0, 0).y - first))
    }
    Timer {
        interval: 0
        running: true
        onTriggered: root.measure()
    }
    Connections {
        target: column
        function onHeightChanged() { root.measure() }
    }
}

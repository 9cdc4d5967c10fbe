import QtQuick

// The new-version dialog over UpgradeDialogModel: a card 372 wide, the
// title, the release notes and the bottom part of the download state. The
// backdrop does not close it.
Item {
    id: root
    objectName: "upgradeDialog"
    required property QtObject dialog
    anchors.fill: parent
    Component.onCompleted: root.dialog.start()

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        MouseArea { anchors.fill: parent }
    }
    Rectangle {
        id: card
        objectName: "upgradeCard"
        anchors.centerIn: parent
        width: 372
        height: root.dialog.cardHeight
        radius: 12
        color: appRoot.isDark ? "#2A2A2E" : "#FFFFFF"
        border.color: appRoot.colors.MD2

        Column {
            x: 22; y: 24
            width: parent.width - 44
            spacing: 12
            Text {
                objectName: "upgradeTitle"
                text: root.dialog.title
                textFormat: Text.PlainText
                font.pixelSize: 18
                font.weight: Font.Medium
                color: appRoot.colors.C1
            }
            Text {
                text: "版本更新公告"
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: appRoot.colors.C1
                opacity: 0.5
            }
            Flickable {
                width: parent.width
                height: 200
                clip: true
                contentHeight: notes.height
                Text {
                    id: notes
                    width: parent.width
                    text: root.dialog.intro
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 50
                    font.pixelSize: 14
                    color: appRoot.colors.C1
                    opacity: 0.5
                }
            }
        }

        // The bottom part.
        Item {
            id: bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: root.dialog.bottomHeight

            Row {
                visible: root.dialog.downloadState === 0
                anchors.right: parent.right
                anchors.rightMargin: 22
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Rectangle {
                    objectName: "upgradeCancel"
                    width: 100; height: 36; radius: 18
                    color: appRoot.colors.MD4
                    Text { anchors.centerIn: parent; text: "取消"; textFormat: Text.PlainText
                           font.pixelSize: 14; color: appRoot.colors.C1 }
                    MouseArea { anchors.fill: parent; onClicked: root.dialog.cancel() }
                }
                Rectangle {
                    objectName: "upgradeUpdate"
                    width: 100; height: 36; radius: 18
                    color: "#08F9BF"
                    Text { anchors.centerIn: parent; text: "更新"; textFormat: Text.PlainText
                           font.pixelSize: 14; color: "#000000" }
                    MouseArea { anchors.fill: parent; onClicked: root.dialog.update() }
                }
            }
            Column {
                visible: root.dialog.downloadState === 1
                x: 22; y: 16
                spacing: 8
                Text {
                    objectName: "upgradeProgress"
                    text: root.dialog.progressText
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: appRoot.colors.C1
                }
                Rectangle {
                    width: 328; height: 6; radius: 3
                    color: appRoot.colors.MD3
                    Rectangle {
                        width: 328 * root.dialog.progress
                        height: 6; radius: 3
                        color: "#08F9BF"
                    }
                }
                Item {
                    visible: root.dialog.showDownloadButton
                    width: 328; height: 56
                    Rectangle {
                        objectName: "upgradeDownloadButton"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        width: 100; height: 36; radius: 18
                        color: "#08F9BF"
                        Text { anchors.centerIn: parent; text: root.dialog.downloadButtonText
                               textFormat: Text.PlainText; font.pixelSize: 14; color: "#000000" }
                        MouseArea { anchors.fill: parent; onClicked: root.dialog.downloadButton() }
                    }
                }
            }
        }
    }
}

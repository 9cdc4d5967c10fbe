import QtQuick

// The order records below the purchase dialog's user row: a light card with
// a horizontal list of orders, paging arrows from 4 orders on, and the
// load-more footer at the end.
Item {
    id: root
    objectName: "vipOrderRecordWidget"
    property QtObject records
    readonly property bool dark: records ? records.isDark : false

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 30
        anchors.rightMargin: 30
        anchors.bottomMargin: 30
        anchors.topMargin: 98
        radius: 12
        color: root.dark ? "#05FFFFFF" : "#FFFFFF"

        DialogLoaderView {
            anchors.fill: parent
            visible: root.records && root.records.loaderState !== "succeed"
            state: root.records ? root.records.loaderState : "loading"
            dark: root.dark
            onRetry: root.records.doRequest(true)
        }

        ListView {
            id: list
            objectName: "orderList"
            anchors.fill: parent
            anchors.leftMargin: 60
            anchors.rightMargin: 60
            visible: root.records && root.records.loaderState === "succeed"
            orientation: ListView.Horizontal
            clip: true
            interactive: root.records ? root.records.scrollable : false
            model: root.records ? root.records.orders : []
            NumberAnimation { id: arrowTo; target: list; property: "contentX"; duration: 200; easing.type: Easing.Linear }
            onAtXEndChanged: if (atXEnd && count > 0 && root.records.footerState !== "noMore") root.records.loadMore()
            delegate: Row {
                id: orderRow
                required property var modelData
                required property int index
                height: list.height
                Item { width: orderRow.index === 0 ? 0 : 25; height: 1 }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    Repeater {
                        model: [["套餐名称：", "gearName"], ["交易状态：", "payStatus"], ["订单时间：", "createTime"],
                                ["订单编号：", "orderId"], ["支付方式：", "payType"], ["实付金额：", "actualPrice"]]
                        delegate: Row {
                            required property var modelData
                            required property int index
                            Text {
                                textFormat: Text.PlainText
                                text: parent.modelData[0]
                                font.pixelSize: 12
                                color: index === 0 ? (root.dark ? "#FFFFFF" : "#000000") : (root.dark ? "#99FFFFFF" : "#99000000")
                            }
                            TextEdit {
                                textFormat: TextEdit.PlainText
                                readOnly: true
                                selectByMouse: parent.modelData[1] === "orderId"
                                text: orderRow.modelData[parent.modelData[1]]
                                font.pixelSize: 12
                                color: index === 0 ? (root.dark ? "#FFFFFF" : "#000000") : (root.dark ? "#99FFFFFF" : "#99000000")
                            }
                        }
                    }
                }
                Item { width: orderRow.index === list.count - 1 ? 0 : 25; height: 1 }
                Rectangle {
                    visible: orderRow.index < list.count - 1
                    width: 1
                    height: 156
                    anchors.verticalCenter: parent.verticalCenter
                    color: root.dark ? "#1AFFFFFF" : "#1A000000"
                }
            }
            footer: Item {
                width: root.records && root.records.footerState === "noMore" ? 0 : 60
                height: list.height
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    visible: parent.width > 0
                    text: root.records && root.records.footerState === "loading" ? "加载中…"
                        : root.records && root.records.footerState === "failed" ? "加载失败" : ""
                    font.pixelSize: 11
                    color: "#999999"
                }
            }
        }

        Repeater {
            model: [false, true]
            delegate: Item {
                required property bool modelData
                visible: root.records && root.records.showArrows
                width: 20
                height: 22
                x: modelData ? parent.width - 40 : 20
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: parent.modelData ? "›" : "‹"
                    font.pixelSize: 22
                    color: hover.hovered ? "#08C99A" : "#999999"
                }
                HoverHandler { id: hover }
                TapHandler {
                    onTapped: {
                        arrowTo.to = root.records.arrowTarget(parent.modelData, list.contentX,
                                                              Math.max(0, list.contentWidth - list.width))
                        arrowTo.restart()
                    }
                }
            }
        }
    }
}

import QtQuick
import Qt5Compat.GraphicalEffects

// The purchase dialog's body: user row, order-records toggle, close button,
// and either the product strip with the payment block or the order records.
Rectangle {
    id: root
    objectName: "qrBuyVipDialog"
    required property QtObject model
    readonly property bool dark: model.isDark
    readonly property bool loaded: model.loaderState === "succeed"
    width: 705
    height: 397
    radius: 20
    color: dark ? "#2A2A2E" : "#F7F8FA"
    gradient: dark ? null : topGradient
    Gradient {
        id: topGradient
        GradientStop { position: 0.0; color: "#DDF8EF" }
        GradientStop { position: 0.35; color: "#F4F5F7" }
    }

    DialogLoaderView {
        anchors.fill: parent
        visible: !root.loaded
        state: root.model.loaderState
        dark: root.dark
        onRetry: root.model.doRequest(true)
    }

    Item {
        anchors.fill: parent
        visible: root.loaded

        // The user row.
        Row {
            x: 30
            y: 24
            spacing: 12
            Rectangle {
                width: 48
                height: 48
                radius: 24
                clip: true
                color: "#DDDDDD"
                Image {
                    anchors.fill: parent
                    source: commonWidget.imageSource(root.model.headImgUrl)
                    fillMode: Image.PreserveAspectCrop
                }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Row {
                    spacing: 6
                    Text {
                        textFormat: Text.PlainText
                        text: root.model.nickname
                        font.pixelSize: 15
                        color: root.dark ? "#FFFFFF" : "#000000"
                    }
                    Rectangle {
                        visible: root.model.showVipIcon
                        width: 42
                        height: 16
                        radius: 8
                        anchors.verticalCenter: parent.verticalCenter
                        color: root.model.vipIcon === "vip_icon.webp" ? "#F5C56B"
                             : root.model.vipIcon === "act_vip_icon.webp" ? "#08F9BF" : "#C8C8C8"
                        Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "VIP"; font.pixelSize: 10; font.bold: true; color: "#FFFFFF" }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    text: root.model.membershipLine
                    font.pixelSize: 12
                    color: root.dark ? "#99FFFFFF" : "#99000000"
                }
            }
        }

        // The order-records toggle.
        Row {
            objectName: "orderRecordsToggle"
            anchors.right: parent.right
            anchors.rightMargin: 50
            y: 36
            spacing: 4
            Text {
                textFormat: Text.PlainText
                text: "订单记录"
                font.pixelSize: 13
                color: root.dark ? "#CCFFFFFF" : "#CC000000"
            }
            Text {
                textFormat: Text.PlainText
                text: root.model.orderRecords ? "▴" : "▾"
                font.pixelSize: 12
                color: root.dark ? "#CCFFFFFF" : "#CC000000"
            }
        }
        MouseArea {
            anchors.right: parent.right
            anchors.rightMargin: 46
            y: 30
            width: 80
            height: 28
            cursorShape: Qt.PointingHandCursor
            onClicked: root.model.toggleOrderRecords()
        }

        Loader {
            anchors.fill: parent
            active: root.model.orderRecords && root.model.orderRecordModel !== null
            sourceComponent: VipOrderRecordWidget { records: root.model.orderRecordModel }
        }

        // The purchase view.
        Item {
            anchors.fill: parent
            visible: !root.model.orderRecords

            Item {
                id: stripArea
                x: 30
                y: 98
                width: 433
                height: 140
                ListView {
                    id: strip
                    objectName: "productStrip"
                    anchors.fill: parent
                    orientation: ListView.Horizontal
                    spacing: 14
                    clip: true
                    // The strip's ends fade: the left one once it has
                    // scrolled, the right fifth always, so a card that runs on
                    // under the payment block reads as more to scroll to.
                    // The software renderer draws no mask: there the strip
                    // ends at its clip.
                    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
                    layer.effect: OpacityMask {
                        maskSource: LinearGradient {
                            width: strip.width
                            height: strip.height
                            start: Qt.point(0, 0)
                            end: Qt.point(strip.width, 0)
                            gradient: Gradient {
                                GradientStop { position: 0.0; color: strip.contentX > 0 ? "transparent" : "black" }
                                GradientStop { position: Math.max(0.001, Math.min(strip.contentX * 0.004, 0.2)); color: "black" }
                                GradientStop { position: 0.8; color: "black" }
                                GradientStop { position: 1.0; color: "transparent" }
                            }
                        }
                    }
                    model: root.model.products
                    boundsBehavior: Flickable.DragOverBounds
                    NumberAnimation { id: scrollTo; target: strip; property: "contentX"; duration: 750; easing.type: Easing.OutCubic }
                    NumberAnimation { id: arrowTo; target: strip; property: "contentX"; duration: 200; easing.type: Easing.Linear }
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        width: 112
                        height: 140
                        radius: 12
                        color: modelData.selected ? "#2608F9BF" : "#0D08F9BF"
                        border.width: 1
                        border.color: modelData.selected ? "#08F9BF" : "#3308F9BF"
                        Column {
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 14
                            spacing: 6
                            Text {
                                textFormat: Text.PlainText
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: modelData.name
                                font.pixelSize: 12
                                color: root.dark ? "#FFFFFF" : "#000000"
                            }
                            Text {
                                textFormat: Text.PlainText
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: modelData.advert
                                font.pixelSize: 10
                                color: "#08C99A"
                            }
                            Row {
                                anchors.horizontalCenter: parent.horizontalCenter
                                Text { textFormat: Text.PlainText; text: "￥"; font.pixelSize: 17; anchors.baseline: price.baseline
                                       color: root.dark ? "#FFFFFF" : "#000000" }
                                Text { id: price; textFormat: Text.PlainText; text: modelData.priceText; font.pixelSize: 24; font.bold: true
                                       color: root.dark ? "#FFFFFF" : "#000000" }
                            }
                            Text {
                                textFormat: Text.PlainText
                                anchors.horizontalCenter: parent.horizontalCenter
                                visible: modelData.showOriginalPrice
                                text: "￥" + modelData.originalPriceText
                                font.pixelSize: 11
                                font.strikeout: true
                                color: "#999999"
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: {
                                root.model.selectProduct(index)
                                scrollTo.to = root.model.productScrollTarget(index, Math.max(0, strip.contentWidth - strip.width))
                                scrollTo.restart()
                            }
                        }
                    }
                }
                // Entering the area shows the arrows.
                HoverHandler { onHoveredChanged: root.model.setArrowsVisible(hovered) }
                Repeater {
                    model: [false, true]
                    delegate: Item {
                        required property bool modelData
                        visible: root.model.arrowsVisible
                        width: 20
                        height: 22
                        x: modelData ? stripArea.width - 4 : -16
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            text: parent.modelData ? "›" : "‹"
                            font.pixelSize: 22
                            color: arrowHover.hovered ? "#08C99A" : "#999999"
                        }
                        HoverHandler { id: arrowHover }
                        TapHandler {
                            onTapped: {
                                arrowTo.to = root.model.arrowTarget(parent.modelData, strip.contentX,
                                                                    Math.max(0, strip.contentWidth - strip.width))
                                arrowTo.restart()
                            }
                        }
                    }
                }
            }

            Text {
                textFormat: Text.PlainText
                x: 30
                y: 246
                width: 433
                elide: Text.ElideRight
                text: root.model.describe
                font.pixelSize: 11
                color: root.dark ? "#99FFFFFF" : "#99000000"
            }

            Row {
                x: 30
                y: 317
                spacing: 15
                Repeater {
                    model: ["会员曲库", "无损音质", "多端通用"]
                    delegate: Rectangle {
                        required property string modelData
                        width: 134
                        height: 50
                        radius: 12
                        color: root.dark ? "#05FFFFFF" : "#FFFFFF"
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Rectangle { width: 18; height: 18; radius: 9; color: "#08F9BF"; anchors.verticalCenter: parent.verticalCenter }
                            Text { textFormat: Text.PlainText; text: parent.parent.modelData; font.pixelSize: 13; anchors.verticalCenter: parent.verticalCenter
                                   color: root.dark ? "#FFFFFF" : "#000000" }
                        }
                    }
                }
            }

            // The payment block.
            Rectangle {
                objectName: "paymentBlock"
                x: 475
                y: 98
                width: 200
                height: 257
                radius: 12
                color: root.dark ? "#05FFFFFF" : "#FFFFFF"
                Column {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 14
                    spacing: 8
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 4
                        Text { textFormat: Text.PlainText; text: "￥" + root.model.priceText; font.pixelSize: 26; font.bold: true
                               color: root.dark ? "#FFFFFF" : "#000000" }
                        Text { textFormat: Text.PlainText; visible: root.model.showOriginalPrice; text: "￥" + root.model.originalPriceText
                               font.pixelSize: 12; font.strikeout: true; color: "#999999"; anchors.bottom: parent.bottom }
                    }
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 120
                        height: 120
                        radius: 8
                        color: "#FFFFFF"
                        Image {
                            objectName: "payQrImage"
                            anchors.fill: parent
                            visible: !root.model.showRenewalPrompt && root.model.qrImageSource !== ""
                            source: visible ? root.model.qrImageSource : ""
                            sourceSize: Qt.size(120, 120)
                            smooth: false
                        }
                        Text {
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            visible: !root.model.showRenewalPrompt && root.model.qrImageUrl === ""
                            text: "加载中…"
                            font.pixelSize: 12
                            color: "#999999"
                        }
                        Item {
                            objectName: "renewalPrompt"
                            anchors.fill: parent
                            visible: root.model.showRenewalPrompt
                            Image { anchors.fill: parent; source: root.model.placeholderSource; sourceSize: Qt.size(120, 120); smooth: false }
                            Rectangle { anchors.fill: parent; color: "#EBFFFFFF" }
                            Column {
                                anchors.centerIn: parent
                                spacing: 6
                                Image { anchors.horizontalCenter: parent.horizontalCenter; source: "qrc:/lirra/assets/images/qr_lock.svg"
                                        width: 14; height: 14; sourceSize: Qt.size(28, 28) }
                                Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; horizontalAlignment: Text.AlignHCenter
                                       text: "开通前\n请同意相关协议"; font.pixelSize: 11; color: "#333333" }
                                Rectangle {
                                    objectName: "agreeAndPay"
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: 101; height: 30; radius: 15; color: "#08F9BF"
                                    Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "同意并支付"; font.pixelSize: 12; color: "#000000" }
                                    MouseArea { anchors.fill: parent; onClicked: root.model.toggleAgreement() }
                                }
                            }
                        }
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 4
                        Rectangle { visible: root.model.payHint === ""; width: 18; height: 16; radius: 3; color: "#2BC15A" }
                        Text { textFormat: Text.PlainText; text: root.model.payHint === "" ? "尤苏支付" : root.model.payHint; font.pixelSize: 12
                               color: root.dark ? "#CCFFFFFF" : "#CC000000" }
                    }
                    // The terms: the renewal rules of an auto-pay product
                    // take a second line, the card is too narrow for one.
                    Column {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 2
                        Row {
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 2
                            Rectangle {
                                visible: root.model.selectedAutoPay
                                width: 12; height: 12; radius: 6
                                anchors.verticalCenter: parent.verticalCenter
                                color: root.model.agreement ? "#08F9BF" : "transparent"
                                border.color: root.model.agreement ? "#08F9BF" : "#AAAAAA"
                                MouseArea { anchors.fill: parent; anchors.margins: -4; onClicked: root.model.toggleAgreement() }
                            }
                            Text { textFormat: Text.PlainText; text: root.model.selectedAutoPay ? "我已阅读并同意" : "扫码即同意"; font.pixelSize: 10; color: "#999999" }
                            Text {
                                textFormat: Text.PlainText
                                text: "《会员服务协议》"; font.pixelSize: 10; color: "#08C99A"
                                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: root.model.openVipAgreement() }
                            }
                            Text { textFormat: Text.PlainText; visible: !root.model.selectedAutoPay; text: "不支持退款"; font.pixelSize: 10; color: "#999999" }
                        }
                        Text {
                            objectName: "autoRenewRulesLink"
                            textFormat: Text.PlainText
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: root.model.selectedAutoPay
                            text: "《自动续费服务规则》"; font.pixelSize: 10; color: "#08C99A"
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: root.model.openAutoRenewRules() }
                        }
                    }
                }
            }
        }

        DialogCloseButton {
            dark: root.dark
            onClicked: root.model.closeWidgetClicked()
        }
    }
}

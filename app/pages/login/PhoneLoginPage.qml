import QtQuick

// The phone tab: +86 number, SMS code with its send control, the login
// button and the agreement row. The page model keeps and checks the texts.
Item {
    id: root
    objectName: "phoneLoginPage"
    property QtObject page

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 20
        spacing: 20

        Rectangle {
            width: 332
            height: 50
            radius: 25
            color: "#F2F3F5"
            Text {
                id: prefix
                textFormat: Text.PlainText
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                text: "+86"
                font.pixelSize: 15
                color: "#000000"
            }
            TextInput {
                id: phoneInput
                objectName: "phoneInput"
                anchors.left: prefix.right
                anchors.leftMargin: 14
                anchors.right: parent.right
                anchors.rightMargin: 20
                // The whole height of the field takes the click (and the
                // focus), not only the line of text in its middle.
                height: parent.height
                verticalAlignment: TextInput.AlignVCenter
                font.pixelSize: 15
                focus: true
                maximumLength: 11
                validator: RegularExpressionValidator { regularExpression: /[0-9]{0,11}/ }
                text: root.page ? root.page.phone : ""
                onTextEdited: root.page.setPhone(text)
                Text {
                    textFormat: Text.PlainText
                    visible: !parent.text
                    anchors.verticalCenter: parent.verticalCenter
                    text: "请输入手机号"
                    font.pixelSize: 15
                    color: "#AAAAAA"
                }
            }
        }

        Rectangle {
            objectName: "codeField"
            width: 332
            height: 50
            radius: 25
            color: "#F2F3F5"
            TextInput {
                objectName: "codeInput"
                // Left and right anchors: with x alone the field was only as
                // wide as its text, a sliver beside the send control while
                // empty, so that a click on the field reached nothing.
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.right: sendControl.left
                anchors.rightMargin: 10
                height: parent.height
                verticalAlignment: TextInput.AlignVCenter
                font.pixelSize: 15
                maximumLength: 6
                validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                text: root.page ? root.page.code : ""
                onTextEdited: root.page.setCode(text)
                Text {
                    textFormat: Text.PlainText
                    visible: !parent.text
                    anchors.verticalCenter: parent.verticalCenter
                    text: "请输入验证码"
                    font.pixelSize: 15
                    color: "#AAAAAA"
                }
            }
            Text {
                id: sendControl
                textFormat: Text.PlainText
                objectName: "sendControl"
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                text: root.page ? root.page.sendLabel : ""
                font.pixelSize: 14
                color: root.page && root.page.countdown > 59 ? "#08C99A" : "#999999"
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.page.sendCode()
                }
            }
        }

        Rectangle {
            objectName: "loginButton"
            width: 332
            height: 50
            radius: 25
            color: "#08F9BF"
            Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: "登录莉拉音乐"; font.pixelSize: 16; color: "#000000" }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.page.login()
            }
        }

        Row {
            spacing: 4
            Item {
                width: 28
                height: 28
                Rectangle {
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    radius: 8
                    color: root.page && root.page.agreement ? "#08F9BF" : "transparent"
                    border.color: root.page && root.page.agreement ? "#08F9BF" : "#AAAAAA"
                    border.width: 1
                }
                MouseArea {
                    objectName: "agreementToggle"
                    anchors.fill: parent
                    onClicked: root.page.toggleAgreement()
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "同意"
                font.pixelSize: 12
                color: "#666666"
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "《用户服务协议》"
                font.pixelSize: 12
                color: "#08C99A"
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.page.openAgreement()
                }
            }
        }
    }
}

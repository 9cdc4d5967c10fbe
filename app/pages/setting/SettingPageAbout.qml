import QtQuick
import Lirra.Views 1.0

// The about page over SettingPageAboutModel: logo, title, version line and
// the card of the three browser rows. Its route slides it in from the right
// over the settings page, and out again when it is popped.
Rectangle {
    id: root
    objectName: "settingPageAbout"
    property var routeArgs
    property string parentName
    property string pageName
    color: appRoot.pageBackground

    SettingPageAboutModel { id: about }

    Item {
        width: parent.width
        height: parent.height

        Column {
            width: parent.width
            Item { width: 1; height: 64 }
            TintedIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 116; height: 116
                source: "qrc:/lirra/assets/images/setting/about_logo.svg"
            }
            Item { width: 1; height: 18 }
            Text {
                objectName: "aboutTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: about.title
                textFormat: Text.PlainText
                font.pixelSize: 16
                color: appRoot.colors.C1
            }
            Item { width: 1; height: 2 }
            Text {
                objectName: "aboutVersion"
                anchors.horizontalCenter: parent.horizontalCenter
                text: about.versionLine
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: appRoot.colors.C3
            }
            Item { width: 1; height: 28 }
            Item {
                width: parent.width
                height: card.height
                SettingSubWidget {
                    id: card
                    x: 140
                    width: parent.width - 280
                    SettingCommonView {
                        objectName: "userAgreementRow"
                        title: "用户服务协议"
                        onTapped: about.openUserAgreement()
                    }
                    SettingCommonView {
                        objectName: "privacyRow"
                        title: "隐私政策"
                        onTapped: about.openPrivacyPolicy()
                    }
                    SettingCommonView {
                        objectName: "recordRow"
                        title: "备案号"
                        trailing: "text"
                        trailingText: about.recordNumber
                        onTapped: about.openRecordLookup()
                    }
                }
            }
        }
    }
}

import QtQuick
import Lirra.Views 1.0
import "../widget"

// The back and forward buttons of the route history: dimmed and inert when
// the history has nowhere to go.
Row {
    id: buttons
    objectName: "routeControlButton"
    spacing: 5

    Repeater {
        model: [
            { "icon": "icon_nav_left_arrow.svg", "tip": "后退", "back": true },
            { "icon": "icon_nav_right_arrow.svg", "tip": "前进", "back": false }
        ]
        delegate: CustomTooltipWidget {
            id: entry
            required property var modelData
            readonly property bool canGo: modelData.back ? routeControlManager.canBack
                                                         : routeControlManager.canForward
            objectName: modelData.back ? "routeBack" : "routeForward"
            message: modelData.tip
            CircleBtn {
                onTapped: if (entry.canGo) {
                    if (entry.modelData.back) routeControlManager.back()
                    else routeControlManager.forward()
                }
                TintedIcon {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    source: "qrc:/lirra/assets/images/" + entry.modelData.icon
                    color: appRoot.colors.C3
                    opacity: entry.canGo ? 1 : 0.25
                }
            }
        }
    }
}

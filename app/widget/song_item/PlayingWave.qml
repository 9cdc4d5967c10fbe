import QtQuick

// The animated sound wave of the playing song's cover (17 x 14): four bars
// rising and falling out of step.
Item {
    id: wave
    objectName: "playingWave"
    property bool running: true
    width: 17; height: 14
    Row {
        anchors.bottom: parent.bottom
        spacing: 2
        Repeater {
            model: 4
            delegate: Rectangle {
                required property int index
                width: 2.75
                radius: 1
                color: "white"
                anchors.bottom: parent ? parent.bottom : undefined
                height: 4
                SequentialAnimation on height {
                    running: wave.running && wave.visible
                    loops: Animation.Infinite
                    PauseAnimation { duration: index * 90 }
                    NumberAnimation { to: 14; duration: 260; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 4; duration: 260; easing.type: Easing.InOutQuad }
                }
            }
        }
    }
}

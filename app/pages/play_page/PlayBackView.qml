import QtQuick
import Lirra.Views 1.0

// The background under the recommendation page: the playing song's album
// colour as a vertical gradient over the whole window, following every song
// change.
Rectangle {
    objectName: "playBackView"
    PlayBackViewModel { id: back }
    gradient: Gradient {
        GradientStop { position: 0.0; color: back.topColor }
        GradientStop { position: 1.0; color: back.bottomColor }
    }
}

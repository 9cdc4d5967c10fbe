import QtQuick
import Lirra.Views 1.0

// A block's title: one line, cut with an ellipsis; white in the dark look,
// black otherwise, unless a colour is given.
Text {
    property color titleColor: "transparent"
    textFormat: Text.PlainText
    elide: Text.ElideRight
    maximumLineCount: 1
    font.pixelSize: 20
    font.weight: Font.DemiBold
    color: titleColor.a > 0 ? titleColor : (SongViewTheme.darkLook ? "#FFFFFF" : "#000000")
}

import QtQuick
import ".."

// The player bar's cover tile: a 55 x 55 square with corners of radius 7,
// the picture stretched over it and decoded at 120 x 120 however large it
// is, a faint white fill until it has loaded, and the overlay (its children)
// over the picture.
ImageLoadView {
    id: tile
    objectName: "coverTile"
    width: 55; height: 55
    radius: 7
    fillMode: Image.Stretch
    memCacheWidth: 120
    memCacheHeight: 120
    placeholderWidget: Rectangle { radius: tile.radius; color: "#0AFFFFFF" }
}

import QtQuick
import "../../widget/song_item"

// The user home page's collected playlists tab: their cards, or the no-data view.
// The page scrolls: the grid only lays out.
BuilderSonglistGrid {
    interactive: false
    topOffset: 0
}

import QtQuick

// The playlists tab's results: playlist cards 0.6875 wide for their height.
SearchCardBlock {
    objectName: "searchSongListBlock"
    ratio: 0.6875
}

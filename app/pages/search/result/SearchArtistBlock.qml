import QtQuick

// The artists tab's results: artist cards 69 / 91 wide for their height.
SearchCardBlock {
    objectName: "searchArtistBlock"
    ratio: 69 / 91
}

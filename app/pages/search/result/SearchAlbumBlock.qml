import QtQuick

// The albums tab's results: album cards 0.704 wide for their height.
SearchCardBlock {
    objectName: "searchAlbumBlock"
    ratio: 0.704
}

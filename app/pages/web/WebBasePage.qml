import QtQuick

// The in-window route "webPage": an empty page. Web content shows only in
// the separate web-page window (WebPage).
Item {
    objectName: "webBasePage"
    property var routeArgs
    property string parentName
    property string pageName
}

import QtQuick

// A place of the home frame that another view fills: it loads the view of
// `type` when that view is built, and stays empty otherwise.
Loader {
    property string type: ""
    readonly property bool built: source.toString() !== ""
    source: homePage.viewSource(type)
    active: built
}

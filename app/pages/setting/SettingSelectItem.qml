import QtQuick

// A select row over a row map of the page model ({title, options, index,
// content, shown}); an empty placeholder when the model says it is not
// shown. A tap asks the page to open the option popup at the row.
SettingCommonView {
    id: row
    property var data: ({})
    signal openPopup(real x, real y)
    visible: row.data.shown === true
    height: visible ? 58 : 0
    title: row.data.title || ""
    content: row.data.content || ""
    trailing: "select"
    onTapped: (item) => {
        const p = item.mapToItem(null, 0, 0)
        row.openPopup(p.x, p.y)
    }
}

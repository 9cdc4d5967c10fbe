import QtQuick
import Lirra.Widgets

// Shows a page's loading state (a ViewLoaderState): the loading view, the
// content, the error view (its button runs retry) or the empty-data view.
Item {
    id: container
    required property ViewLoaderState loaderState
    property Component loadingView
    property Component errorView
    property Component emptyView
    property string pageName: ""
    property string pSrc: ""
    property string pageId: ""
    default property alias content: contentHolder.data
    signal retry()

    Item {
        id: contentHolder
        anchors.fill: parent
        visible: container.loaderState.state === ViewLoaderState.Succeed
    }
    Loader {
        anchors.fill: parent
        active: container.loaderState.state !== ViewLoaderState.Succeed
        sourceComponent: {
            switch (container.loaderState.state) {
            case ViewLoaderState.Loading: return container.loadingView ? container.loadingView : defaultLoading
            case ViewLoaderState.Failed: return container.errorView ? container.errorView : defaultError
            case ViewLoaderState.NoData: return container.emptyView ? container.emptyView : defaultEmpty
            }
            return null
        }
    }
    Component { id: defaultLoading; LoadingView {} }
    Component { id: defaultError; ClassicalErrorView { onRetry: container.retry() } }
    Component { id: defaultEmpty; ClassicalNoDataView { message: "" } }
}

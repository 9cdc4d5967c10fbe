#pragma once

// FutureLoadingDialog: the modal loading dialog (route "futureLoading_dialog",
// a turning indicator over a transparent barrier that a click does not
// dismiss) shown while one request runs. It closes when the request ends,
// with an answer, without one, or with an error: a request that throws
// closes the dialog and hands the exception on, so a failure never leaves
// the window blocked.
//
// Where the home window's body is not shown (SafeDialogHost refuses) the
// request simply runs without a dialog.
//
// Thread rule: App thread only.

#include <optional>

#include <QCoroTask>

#include "models/playlist/catalogue_request.h"

namespace FutureLoadingDialog {
inline constexpr const char* kRouteName = "futureLoading_dialog";
QCoro::Task<std::optional<CatalogueReply>> show(CatalogueRequest request);
}  // namespace FutureLoadingDialog

#pragma once

// CommonModelDialog: the modal frame of every dialog model.
//
// show(model, then) refuses (answers false, opens nothing, never calls then,
// deletes the model) when the home window's body is not shown or when the
// route on top already has the model's route name. Otherwise it opens the
// frame (CommonModelDialog.qml, a dialog route named after the model, over a
// dimmed backdrop), calls the model's initState, and answers true at once.
// When the route closes: dispose4Model, then then(result), then the model is
// deleted. Results: "Back", "other", "closeBtn", whatever the model's pop
// passes, or none.
//
// Thread rule: App thread only.

#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <functional>

#include <QCoroTask>

class BaseDialogModel;

class CommonModelDialog {
 public:
  using Then = std::function<void(const QVariant& result)>;
  static QUrl viewUrl();
  static bool show(BaseDialogModel* model, Then then = {});

 private:
  static QCoro::Task<> run(QPointer<BaseDialogModel> model, Then then);
};

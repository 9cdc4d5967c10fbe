/*
 * Shows a dialog model inside the shared modal frame. show checks the root context and the top
 * route, sets m_shown, starts run as a guarded coroutine and then calls initState. run passes the
 * model to the frame's QML as its "model" property and waits for the route's result. It then
 * clears m_shown, disposes the model, calls then with the result and schedules the model's
 * deletion.
 */
#include "pages/dialog/common_model_dialog.h"

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "pages/dialog/base_dialog_model.h"

QCoro::Task<> CommonModelDialog::run(QPointer<BaseDialogModel> model, Then then) {
  const QString name = model->routeName();
  QVariantMap props;
  props.insert(QString::fromLatin1("model"), QVariant::fromValue<QObject*>(model.data()));
  // showSafeDialog opens the route before its first suspension, so the
  // route is on top when show() returns.
  const QVariant result = co_await showSafeDialog(name, CommonModelDialog::viewUrl(), props);
  // The QPointer is null when the model was destroyed while the route was open; then only the
  // callback runs, with whatever result came back.
  if (model) {
    model->m_shown = false;
    model->dispose4Model();
  }
  if (then) then(result);
  if (model) model->deleteLater();
}

QUrl CommonModelDialog::viewUrl() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/CommonModelDialog.qml"));
}

bool CommonModelDialog::show(BaseDialogModel* model, Then then) {
  if (!model) return false;
  if (!GlobalConfig::rootContext() || TopRoute::name() == model->routeName()) {
    model->deleteLater();
    return false;
  }
  // m_shown is set before run starts, so it is already true during initState and stays true until
  // the route closes.
  model->m_shown = true;
  GuardedZone::guarded(run(QPointer<BaseDialogModel>(model), std::move(then)));
  model->initState();
  return true;
}

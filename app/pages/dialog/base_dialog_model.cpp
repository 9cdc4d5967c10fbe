/*
 * Holds one dialog's shared state for QML. Title, loader state and theme are exposed through a
 * single changed() signal, and closing goes through SafeDialogHost by route name.
 */
#include "pages/dialog/base_dialog_model.h"

#include "extensions/dialog_utils.h"
#include "theme/skin_color.h"

BaseDialogModel::BaseDialogModel(QString routeName, QObject* parent)
    : QObject(parent), m_routeName(std::move(routeName)) {}

BaseDialogModel::~BaseDialogModel() = default;

void BaseDialogModel::setTitle(const QString& title) {
  // Equal titles do not emit, unlike setLoaderState.
  if (m_title == title) return;
  m_title = title;
  Q_EMIT changed();
}

QString BaseDialogModel::loaderStateName() const {
  switch (m_loaderState) {
    case LoaderState::Loading:
      return QStringLiteral("loading");
    case LoaderState::Succeed:
      return QStringLiteral("succeed");
    case LoaderState::NoData:
      return QStringLiteral("noData");
    case LoaderState::Failed:
      return QStringLiteral("failed");
  }
  // Reached only for a value outside the enum, which is treated as loading.
  return QStringLiteral("loading");
}

void BaseDialogModel::setLoaderState(LoaderState state) {
  m_loaderState = state;
  Q_EMIT changed();
}

bool BaseDialogModel::isDark() const {
  return SkinColors::dark();
}

void BaseDialogModel::initState() {
  m_loaderState = LoaderState::Loading;
  // The base doRequest does nothing; subclasses load their data there.
  doRequest(true);
}

void BaseDialogModel::doRequest(bool) {}

void BaseDialogModel::dispose4Model() {}

void BaseDialogModel::pop(bool isBtn, const QVariant& v) {
  if (!m_shown) return;
  // A non-button close passes an empty QVariant as the result.
  SafeDialogHost::instance()->close(m_routeName, isBtn ? v : QVariant());
}

void BaseDialogModel::closeWidgetClicked() {
  pop(true, QStringLiteral("closeBtn"));
}

void BaseDialogModel::backdropClicked() {
  pop(true, QStringLiteral("other"));
}

void BaseDialogModel::backPressed() {
  pop(true, QStringLiteral("Back"));
}

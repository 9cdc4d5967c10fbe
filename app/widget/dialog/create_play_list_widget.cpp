#include "widget/dialog/create_play_list_widget.h"

#include <QUrl>

#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "models/playlist/playlist_create.h"
#include "models/user_model.h"
#include "utils/debug_print.h"
#include "utils/utils.h"

namespace create_playlist {

QString cutName(const QString& text) {
  if (text.size() < kMaxNameUnits) return text;
  int n = kMaxNameUnits;
  // Never keep the first half of a pair without its second.
  if (text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

bool isBlank(const QString& name) {
  return name.trimmed().isEmpty();
}

}  // namespace create_playlist

namespace {

QUrl createDialogView() {
  return QUrl(QStringLiteral("qrc:/lirra/widget/dialog/CreatePlayListWidget.qml"));
}

QVariantMap createProperties(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

QString createResultText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return QStringLiteral("null");
  if (v.typeId() == QMetaType::Bool)
    return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return v.toString();
}

void logCreatePop(const QVariant& result) {
  debugPrint(QStringLiteral("CreatePlayListWidget pop:") + createResultText(result));
}

}  // namespace

CreatePlayListWidget::CreatePlayListWidget(OnCreate onCreate, QList<SongPtr> songs, QObject* parent)
    : QObject(parent), m_onCreate(std::move(onCreate)), m_songs(std::move(songs)) {
  m_close = [](const QVariant& result) {
    SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), result);
  };
}

QString CreatePlayListWidget::counter() const {
  return QString::number(m_name.size()) + QStringLiteral("/20");
}

QString CreatePlayListWidget::textEdited(const QString& text) {
  const QString cut = create_playlist::cutName(text);
  if (cut != m_name) {
    m_name = cut;
    emit nameChanged();
  }
  return m_name;
}

void CreatePlayListWidget::close(const QVariant& result) {
  if (m_closed) return;
  m_closed = true;
  if (m_close) m_close(result);
}

void CreatePlayListWidget::cancel() {
  close(false);
}

void CreatePlayListWidget::dismiss() {
  close(QVariant());
}

void CreatePlayListWidget::confirm() {
  if (m_closed) return;
  if (create_playlist::isBlank(m_name)) {
    Utils::showToast(QString::fromUtf8("歌单标题不能为空"));
    return;
  }
  // The name as typed, spaces kept.
  const QString name = m_name;
  close(true);
  if (m_onCreate) GuardedZone::guarded(m_onCreate(name, m_private, m_songs));
}

QCoro::Task<> CreatePlayListWidget::jumpToCurPage(QList<SongPtr> songs) {
  UserModel* user = UserModel::current();
  if (!user || !co_await user->isLoginAndLogin()) co_return;
  co_await showDialog(std::move(songs));
}

QCoro::Task<> CreatePlayListWidget::showDialog(QList<SongPtr> songs) {
  auto* model = new CreatePlayListWidget(
      [](QString name, bool isPrivate, QList<SongPtr> songs) -> QCoro::Task<> {
        co_await addSongsToNewListCallBack(std::move(name), isPrivate, std::move(songs));
      },
      std::move(songs));
  const QVariant result = co_await showSafeDialog(QString::fromLatin1(kRouteName),
                                                  createDialogView(), createProperties(model));
  logCreatePop(result);
  model->deleteLater();
}

#include "widget/dialog/del_playlist_dialog.h"

#include <QPointer>
#include <QUrl>
#include <exception>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "models/playlist/my_play_list_util.h"
#include "utils/debug_print.h"

namespace {

QUrl delDialogView() {
  return QUrl(QStringLiteral("qrc:/lirra/widget/dialog/DelPlaylistDialog.qml"));
}

QVariantMap delProperties(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

QString delResultText(const QVariant& result) {
  if (!result.isValid() || result.isNull()) return QStringLiteral("null");
  return result.toBool() ? QStringLiteral("true") : QStringLiteral("false");
}

void logFailure(qint64 id, const char* what) {
  debugPrint(QStringLiteral("DelListDialog pop:") + QString::number(id) + QStringLiteral(" ") +
             QString::fromUtf8(what));
}

void logDeleted() {
  debugPrint(QStringLiteral("DelPlaylistDialog b: true"));
}

void logDelPop(const QVariant& result) {
  debugPrint(QStringLiteral("DelListDialog pop:") + delResultText(result));
}

QString routeName() {
  return QString::fromLatin1(DelPlaylistDialog::kRouteName);
}

}  // namespace

DelPlaylistDialog::DelPlaylistDialog(SongListPtr info, DeleteStep step, QObject* parent)
    : QObject(parent), m_info(std::move(info)), m_step(std::move(step)) {
  if (!m_step)
    m_step = [](QList<SongListPtr> lists) {
      return MyPlayListUtil::delUserCreatePlaylistConfirm(std::move(lists));
    };
  m_close = [](const QVariant& result) {
    SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), result);
  };
}

void DelPlaylistDialog::close(const QVariant& result) {
  if (m_closed) return;
  m_closed = true;
  if (m_close) m_close(result);
}

void DelPlaylistDialog::cancel() {
  if (m_busy) return;
  close(QVariant());
}

void DelPlaylistDialog::confirm() {
  if (m_busy || m_closed) return;
  GuardedZone::guarded(onConfirm());
}

QCoro::Task<> DelPlaylistDialog::onConfirm() {
  QPointer<DelPlaylistDialog> self(this);
  const SongListPtr info = m_info;
  m_busy = true;
  emit busyChanged();
  bool deleted = false;
  try {
    QList<SongListPtr> lists;
    lists.append(info);
    deleted = co_await m_step(std::move(lists));
  } catch (const std::exception& e) {
    // A failed step is a failed deletion: the dialog closes with false.
    logFailure(info ? info->id : 0, e.what());
  }
  if (!self) co_return;
  m_busy = false;
  emit busyChanged();
  close(deleted);
  if (deleted) {
    logDeleted();
    eventBus().fire(DelPlaylistEvent(info));
  }
}

QCoro::Task<QVariant> DelPlaylistDialog::jumpToCurPage(SongListPtr info) {
  auto* model = new DelPlaylistDialog(std::move(info));
  const QVariant result =
      co_await showSafeDialog(routeName(), delDialogView(), delProperties(model));
  logDelPop(result);
  model->deleteLater();
  co_return result;
}

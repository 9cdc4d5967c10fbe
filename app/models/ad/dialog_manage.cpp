#include "models/ad/dialog_manage.h"

#include <QMap>

#include "extensions/guarded_zone.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/dialog_control_model.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"

namespace DialogManage {

namespace {
QMap<int, DialogEntity>& continueCacheList() {
  static QMap<int, DialogEntity> cache;
  return cache;
}

// Outside the coroutines: the log's call-site default argument does not
// compile inside one with GCC 12.
void logEntityError(int entry, const QString& error) {
  LRLog::logError(QStringLiteral("ad"), QStringLiteral("getContinueEntity"),
                  QStringLiteral("extension info of entry %1: %2").arg(entry).arg(error));
}

void logDialogShown(bool shown) {
  LRLog::logInfo(QStringLiteral("ad"), QStringLiteral("showProbeAnim4TimeDouble"),
                 QStringLiteral("显示提示续时弹框:") +
                     (shown ? QStringLiteral("true") : QStringLiteral("false")));
}

HttpUtils::Json extendQuery(int entry) {
  return HttpUtils::Json{{"entry", entry}, {"auto", 0}};
}

bool isMember(const UserModel* user) {
  return user && (user->isPaidVip() || user->isFreeVip());
}
}  // namespace

void clearContinueCache() {
  continueCacheList().clear();
}

bool hasCachedEntity(int entry) {
  return continueCacheList().contains(entry);
}

QCoro::Task<DialogEntity> getContinueEntity(int entry) {
  const qint64 now = AppClock::nowMs();
  const auto it = continueCacheList().constFind(entry);
  if (it != continueCacheList().constEnd() && it->fetchedAtMs &&
      (now - *it->fetchedAtMs) / 1000 < kCacheSeconds)
    co_return *it;

  std::optional<BaseResult> result;
  QString error;
  try {
    HttpUtils http;
    result =
        co_await http.request4BaseResult(QStringLiteral("/popup/extend/info"), extendQuery(entry),
                                         QStringLiteral("get"), std::nullopt, /*encrypt=*/true);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (error.isEmpty() && !result) error = QStringLiteral("no answer");
  if (error.isEmpty() && !result->isSuccess())
    error = QStringLiteral("code ") + result->code + QStringLiteral(" ") + result->msgOrEmpty();
  if (error.isEmpty()) {
    try {
      const HttpUtils::Json* data = result->dataObject();
      if (!data) throw JsonReader::Error(std::string("data"), std::string("missing"));
      DialogEntity entity = DialogEntity::fromJson(*data, AppClock::nowMs());
      if (!entity.isEmpty()) continueCacheList().insert(entry, entity);
      co_return entity;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }
  logEntityError(entry, error);
  co_return DialogEntity{};
}

void showTimeOver(qint64 secondsLeft) {
  const UserModel* user = UserModel::current();
  if (secondsLeft == 20 && !isMember(user))
    GuardedZone::guarded([]() -> QCoro::Task<> { co_await getContinueEntity(kContinueEntry); }());
  if (secondsLeft >= 11) return;
  if (user && user->isPaidVip()) return;
  if ((user && user->isFreeVip()) || secondsLeft >= 1) return;
  GuardedZone::guarded([]() -> QCoro::Task<> {
    co_await getContinueEntity(kContinueEntry);
    logDialogShown(DialogControlModel::openFreeTimeDialog(FreeTimeType::runOutOfTime));
  }());
}

}  // namespace DialogManage

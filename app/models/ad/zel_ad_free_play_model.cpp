#include "models/ad/zel_ad_free_play_model.h"

#include <QPointer>

#include "eventbus/events.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

namespace JR = JsonReader;

ZelAdFreePlayModel::ZelAdFreePlayModel(QObject* parent) : QObject(parent) {}

ZelAdFreePlayModel::~ZelAdFreePlayModel() = default;

void ZelAdFreePlayModel::init() {
  const QPointer<ZelAdFreePlayModel> self(this);
  ZelAdLRLog::setAllDayOfferSource([self]() -> std::optional<std::pair<qint64, qint64>> {
    if (!self || !self->m_allDay) return std::nullopt;
    return std::make_pair(self->m_allDay->watched, self->m_allDay->needWatch);
  });
  loadLocalConfig();
  auto first = doRequestConfig(false);
  m_loginSub = eventBus().on<LoginChangeEvent>(
      this, [this](const LoginChangeEvent&) { auto request = doRequestConfig(false); });
  m_refreshSub = eventBus().on<PageRefreshEvent>(
      this, [this](const PageRefreshEvent&) { auto request = doRequestConfig(false); });
}

bool ZelAdFreePlayModel::isCounting() const {
  return m_timer && m_timer->isActive();
}

ZelAdFreePlayModel::Answer ZelAdFreePlayModel::readAnswer(const Json& obj) {
  JR::requireObject(obj, "data");
  Answer a;
  a.freeCount = JR::opt<qint64>(obj, "mvMusicFreeCount");
  a.openSign = JR::opt<qint64>(obj, "openFreePlaySign");
  a.mvDuration = JR::opt<qint64>(obj, "mvDuration");
  if (JR::has(obj, "isAllDay"))
    a.allDay = JR::withContext("isAllDay", [&] { return FreeAllDay::fromJson(obj["isAllDay"]); });
  return a;
}

void ZelAdFreePlayModel::loadLocalConfig() {
  const QString text = SpUtil::getString(QString::fromLatin1(kConfigKey));
  if (text.isEmpty()) return;
  Answer stored;
  qint64 timestamp = 0;
  try {
    const Json obj = JR::parseObject(text.toStdString());
    timestamp = JR::getOr<qint64>(obj, "initialTimestamp", 0);
    stored = readAnswer(obj);
  } catch (const std::exception& e) {
    // Treated as absent: the service's answer replaces it.
    debugPrint(QStringLiteral("ZelAdFreePlayModel: stored config unreadable: ") +
               QString::fromUtf8(e.what()));
    return;
  }
  m_initialTimestamp = timestamp;
  initData(stored);
  emit changed();
  initFreePlayTimeDown();
}

void ZelAdFreePlayModel::initData(const Answer& answer) {
  if (answer.mvDuration) m_mvDuration = *answer.mvDuration;
  if (answer.openSign) m_openFreePlaySign = *answer.openSign;
  if (answer.freeCount) m_freeCount = *answer.freeCount;
  m_allDay = answer.allDay;
}

void ZelAdFreePlayModel::saveConfig() {
  Json obj;
  obj["initialTimestamp"] = m_initialTimestamp.value_or(0);
  obj["mvMusicFreeCount"] = m_freeCount;
  obj["openFreePlaySign"] = m_openFreePlaySign;
  obj["mvDuration"] = m_mvDuration;
  auto write = SpUtil::setString(QString::fromLatin1(kConfigKey), JR::dumpQString(obj));
}

qint64 ZelAdFreePlayModel::secondsLeftNow() const {
  const qint64 start = m_initialTimestamp.value_or(AppClock::nowMs());
  return m_freeCount - (AppClock::nowMs() - start) / 1000;
}

void ZelAdFreePlayModel::stopTimer() {
  if (m_timer) {
    m_timer->stop();
    m_timer->deleteLater();
    m_timer = nullptr;
  }
}

void ZelAdFreePlayModel::initFreePlayTimeDown() {
  // No count: a countdown that runs goes on, and its next tick finds the
  // time gone (an answer of 0 while counting ends the countdown that way).
  if (m_freeCount <= 0) return;
  const bool wasCounting = isCounting();
  const qint64 left = secondsLeftNow();
  stopTimer();
  if (left < 1) {
    m_availableTime = 0;
    if (wasCounting) {
      emit freeTimeRanOut();
      emit timeOverCheck(0);
    }
    emit changed();
    return;
  }
  m_availableTime = left;
  m_timer = new AppTimer(this);
  m_timer->setSingleShot(false);
  m_timer->setInterval(1000);
  connect(m_timer, &AppTimer::timeout, this, &ZelAdFreePlayModel::onTick);
  m_timer->start();
  emit changed();
}

void ZelAdFreePlayModel::onTick() {
  const qint64 left = secondsLeftNow();
  if (left < 1) {
    m_availableTime = 0;
    stopTimer();
    emit freeTimeRanOut();
  } else {
    m_availableTime = left;
  }
  emit timeOverCheck(m_availableTime);
  emit changed();
}

QCoro::Task<bool> ZelAdFreePlayModel::doRequestConfig(bool showToast) {
  const QPointer<ZelAdFreePlayModel> self(this);
  const qint64 before = m_availableTime;
  std::optional<BaseResult> result;
  QString error;
  try {
    HttpUtils http;
    auto request = http.request4BaseResult(QString::fromLatin1(kConfigPath));
    result = co_await std::move(request);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!self) co_return false;

  Answer answer;
  bool usable = false;
  if (error.isEmpty() && !result) error = QStringLiteral("no answer");
  if (error.isEmpty()) {
    try {
      const Json* data = result->dataObject();
      if (!data) throw JR::Error("data", "missing");
      answer = readAnswer(*data);
      usable = true;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }
  if (!usable) {
    debugPrint(QStringLiteral("ZelAdFreePlayModel doRequestConfig error: ") + error);
    co_return false;
  }

  m_initialTimestamp = AppClock::nowMs();
  initData(answer);
  saveConfig();
  emit changed();
  initFreePlayTimeDown();

  const bool raised = m_availableTime > before;
  if (raised) {
    if (showToast) {
      const qint64 minutes = (m_availableTime - before + 59) / 60;
      Utils::showToast(QStringLiteral("已解锁") + QString::number(minutes) +
                       QStringLiteral("分钟免费听歌时长"));
    }
    emit freeTimeGranted();
  }
  if (m_allDay) {
    LRLog::Json fields;
    fields["ADOP"] = "check_free_all_day";
    fields["ENTRYINPAGE"] = "experimental";
    ZelAdLRLog::sendMsg(fields);
  }
  co_return raised;
}

#include "models/ad/zel_paid_free_listen_card_model.h"

#include <QPointer>

#include "eventbus/events.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"

namespace JR = JsonReader;

namespace {
const QString kTag = QStringLiteral("paid");
const QString kSub = QStringLiteral("listenCard");

bool loggedIn() {
  const UserModel* user = UserModel::current();
  return user && user->isLogin();
}
}  // namespace

ZelPaidFreeListenCardModel::ZelPaidFreeListenCardModel(QObject* parent) : QObject(parent) {}

ZelPaidFreeListenCardModel::~ZelPaidFreeListenCardModel() = default;

void ZelPaidFreeListenCardModel::init() {
  m_loginSub = eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent& e) {
    if (e.isLogin) {
      auto load = loadConfigData();
    } else {
      resetData();
    }
  });
}

bool ZelPaidFreeListenCardModel::isCounting() const {
  return m_timer && m_timer->isActive();
}

QCoro::Task<> ZelPaidFreeListenCardModel::loadConfigData() {
  const bool login = loggedIn();
  LRLog::logInfo(kTag, kSub,
                 QStringLiteral(">>>loadConfigData=login=") +
                     (login ? QStringLiteral("true") : QStringLiteral("false")) +
                     QStringLiteral("="));
  if (!login) co_return;

  const QPointer<ZelPaidFreeListenCardModel> self(this);
  std::optional<BaseResult> result;
  QString error;
  try {
    HttpUtils http;
    auto request = http.request4BaseResult(QString::fromLatin1(kCardPath));
    result = co_await std::move(request);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (error.isEmpty() && !result) error = QStringLiteral("no answer");

  qint64 duration = 0;
  QString url;
  bool apply = false;
  if (error.isEmpty() && result->isSuccess()) {
    try {
      const BaseResult::Json* data = result->dataObject();
      if (!data) throw JR::Error("data", "missing");
      JR::requireObject(*data, "data");
      duration = JR::getOr<qint64>(*data, "listenCardDuration", 0);
      url = JR::getOr<QString>(*data, "url", QString());
      apply = true;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }
  if (!error.isEmpty()) {
    LRLog::logInfo(kTag, kSub, QStringLiteral(">>>loadConfigDataERROR:") + error);
    co_return;
  }
  // The user may have logged out while the request ran.
  if (apply && loggedIn()) fromJson(url, duration);
}

void ZelPaidFreeListenCardModel::fromJson(const QString& url, qint64 duration) {
  m_listenCardDuration = duration;
  m_url = url;
  initCountDown();
  LRLog::logInfo(kTag, kSub,
                 QStringLiteral(">>>fromJson=") + m_url + QStringLiteral("=availableTime=") +
                     QString::number(m_listenCardDuration) + QStringLiteral("="));
}

void ZelPaidFreeListenCardModel::stopTimer() {
  if (m_timer) {
    m_timer->stop();
    m_timer->deleteLater();
    m_timer = nullptr;
  }
}

void ZelPaidFreeListenCardModel::initCountDown() {
  // A card of no time: a countdown that runs goes on and ends by itself.
  if (m_listenCardDuration <= 0) return;
  m_remaining = m_listenCardDuration;
  m_countDownStart = AppClock::nowMs();
  stopTimer();
  m_timer = new AppTimer(this);
  m_timer->setSingleShot(false);
  m_timer->setInterval(1000);
  connect(m_timer, &AppTimer::timeout, this, &ZelPaidFreeListenCardModel::onTick);
  m_timer->start();
  emit changed();
}

void ZelPaidFreeListenCardModel::onTick() {
  m_remaining = m_listenCardDuration + m_countDownStart - AppClock::nowMs();
  if (m_remaining < 1) {
    m_remaining = 0;
    stopTimer();
  }
  emit changed();
}

void ZelPaidFreeListenCardModel::resetData() {
  if (m_listenCardDuration < 0) return;
  stopTimer();
  m_listenCardDuration = 0;
  m_remaining = 0;
  emit changed();
}

bool isPayListenCardExpireTime(const ZelPaidFreeListenCardModel* model) {
  if (!model) model = Store::paidFreeListenCardModel;
  return !model || model->isPayListenCardExpireTime();
}

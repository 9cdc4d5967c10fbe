#include "pages/login/phone_login_page.h"

#include <QDesktopServices>
#include <QPointer>

#include "extensions/guarded_zone.h"
#include "http/user_api_service.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/string_extension.h"

QString keepDigits(const QString& text, int max) {
  QString out;
  for (QChar c : text) {
    if (out.size() >= max) break;
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out.append(c);
  }
  return out;
}

PhoneLoginPage::PhoneLoginPage(QObject* parent) : QObject(parent) {}

PhoneLoginPage::~PhoneLoginPage() = default;

QString PhoneLoginPage::sendLabel() const {
  if (m_countdown > 59) return QStringLiteral("获取验证码");
  return QStringLiteral("重新发送（") + QString::number(m_countdown) + QStringLiteral("）秒");
}

bool PhoneLoginPage::isCounting() const {
  return m_timer != nullptr;
}

void PhoneLoginPage::setPhone(const QString& text) {
  const QString v = keepDigits(text, 11);
  // Always notify: the input shows the kept text even when a dropped
  // character left the value unchanged.
  m_phone = v;
  Q_EMIT changed();
}

void PhoneLoginPage::setCode(const QString& text) {
  m_code = keepDigits(text, 6);
  Q_EMIT changed();
}

void PhoneLoginPage::toggleAgreement() {
  m_agreement = !m_agreement;
  Q_EMIT changed();
}

QUrl PhoneLoginPage::agreementUrl() {
  return QUrl(BuildSettings::value(QStringLiteral("agreement/userService")));
}

void PhoneLoginPage::openAgreement() {
  const QUrl url = agreementUrl();
  if (!url.isValid() ||
      !(url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
    LRLog::logError(QStringLiteral("PhoneLoginPage"), QStringLiteral("agreement"),
                    QStringLiteral("the agreement address is not set"));
    return;
  }
  if (!QDesktopServices::openUrl(url))
    LRLog::logError(QStringLiteral("PhoneLoginPage"), QStringLiteral("agreement"),
                    QStringLiteral("the browser could not be opened"));
}

void PhoneLoginPage::sendCode() {
  // A click while a request waits, or during the countdown (from the
  // successful send on, before its first tick too), requests nothing.
  if (m_sending || m_timer || m_countdown != kCountdown) return;
  if (m_phone.isEmpty()) {
    StringExt::toast(QStringLiteral("手机号码不能为空"));
    return;
  }
  m_sending = true;
  Q_EMIT changed();
  GuardedZone::guarded(doSend(m_phone));
}

QCoro::Task<> PhoneLoginPage::doSend(QString phone) {
  QPointer<PhoneLoginPage> self(this);
  bool sent = false;
  try {
    sent = co_await UserApiService::sendLoginSms(phone);
  } catch (...) {
    if (self) {
      m_sending = false;
      Q_EMIT changed();
    }
    throw;
  }
  if (!self) co_return;
  m_sending = false;
  if (sent && !m_timer) {
    m_ticks = 0;
    m_timer = new AppTimer(this);
    m_timer->setSingleShot(false);
    m_timer->setInterval(1000);
    connect(m_timer, &AppTimer::timeout, this, &PhoneLoginPage::onTick);
    m_timer->start();
  }
  Q_EMIT changed();
}

void PhoneLoginPage::onTick() {
  ++m_ticks;
  if (m_ticks >= kCountdown) {
    m_countdown = kCountdown;
    m_timer->stop();
    m_timer->deleteLater();
    m_timer = nullptr;
  } else {
    m_countdown = kCountdown - m_ticks;
  }
  Q_EMIT changed();
}

void PhoneLoginPage::login() {
  if (m_loggingIn) return;
  if (m_phone.size() < 11) {
    StringExt::toast(QStringLiteral("请输入正确的手机号"));
    return;
  }
  if (m_code.size() < 6) {
    StringExt::toast(QStringLiteral("请输入正确的验证码"));
    return;
  }
  if (!m_agreement) {
    StringExt::toast(QStringLiteral("请阅读并同意相关用户协议"));
    return;
  }
  m_loggingIn = true;
  GuardedZone::guarded(doLogin(m_phone, m_code));
}

QCoro::Task<> PhoneLoginPage::doLogin(QString phone, QString code) {
  QPointer<PhoneLoginPage> self(this);
  LoginResult r;
  try {
    r = co_await UserApiService::loginByPhone(phone, code);
  } catch (...) {
    if (self) m_loggingIn = false;
    throw;
  }
  if (!self) co_return;
  m_loggingIn = false;
  if (!r.msg.isEmpty()) StringExt::toast(r.msg);
  if (r.result) Q_EMIT closeRequested();
}

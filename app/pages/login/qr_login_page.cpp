#include "pages/login/qr_login_page.h"

#include <QPointer>
#include <QUrl>

#include "extensions/guarded_zone.h"
#include "http/api_url.h"
#include "http/user_api_service.h"
#include "log/lr_log.h"
#include "pages/login/qr_code_image.h"
#include "utils/app_clock.h"

QRLoginPage::QRLoginPage(QObject* parent) : QObject(parent) {}

QRLoginPage::~QRLoginPage() = default;

void QRLoginPage::start() {
  refreshCode();
}

void QRLoginPage::refreshClicked() {
  m_attempts = 0;
  m_expired = false;
  Q_EMIT changed();
  refreshCode();
}

bool QRLoginPage::isPolling() const {
  return m_poll && m_poll->isActive();
}

QString QRLoginPage::qrSource() const {
  return m_qrContent.isEmpty() ? QString() : QrCodeImage::source(m_qrContent);
}

QString QRLoginPage::placeholderSource() const {
  return QrCodeImage::source(QString(27, QLatin1Char('a')));
}

void QRLoginPage::stopPoll() {
  if (m_poll) m_poll->stop();
}

void QRLoginPage::refreshCode() {
  stopPoll();
  ++m_attempts;
  if (m_attempts > kMaxAttempts) {
    m_expired = true;
    Q_EMIT changed();
    return;
  }
  m_expired = false;
  GuardedZone::guarded(requestCode());
}

QCoro::Task<> QRLoginPage::requestCode() {
  QPointer<QRLoginPage> self(this);
  const QString code = co_await UserApiService::getLoginQRCode();
  if (!self) co_return;
  if (code.isEmpty()) {
    refreshCode();
    co_return;
  }
  m_attempts = 0;
  m_code = code;
  m_qrContent = ApiUrl::qrCode(QString::fromUtf8("pt=4&id=") + code);
  if (!m_poll) {
    m_poll = new AppTimer(this);
    m_poll->setSingleShot(false);
    m_poll->setInterval(kPollMs);
    connect(m_poll, &AppTimer::timeout, this, &QRLoginPage::onPollTick);
  }
  m_poll->start();
  Q_EMIT changed();
}

void QRLoginPage::onPollTick() {
  GuardedZone::guarded(queryStatus(m_code));
}

QCoro::Task<> QRLoginPage::queryStatus(QString code) {
  QPointer<QRLoginPage> self(this);
  const qint64 status = co_await UserApiService::queryQRCodeStatus(code);
  // The page closed, or the answer belongs to a code that was replaced.
  if (!self || code != m_code) co_return;
  if (status == 2) {
    m_expired = true;
    stopPoll();
    Q_EMIT changed();
  } else if (status == 3 && !m_loggingIn) {
    m_loggingIn = true;
    stopPoll();
    co_await login(code);
  }
}

QCoro::Task<> QRLoginPage::login(QString code) {
  QPointer<QRLoginPage> self(this);
  try {
    co_await UserApiService::loginByQRCode(code);
  } catch (const std::exception& e) {
    // A refused or unreadable login still ends the dialog; the user
    // stays logged out and can open it again.
    LRLog::logError(QString::fromUtf8("QRLoginPage"), QString::fromUtf8("login"),
                    QString::fromUtf8(e.what()));
  }
  if (self) Q_EMIT closeRequested();
}

#include "pages/login/login_page.h"

#include <QUrl>
#include <memory>

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "models/user_model.h"
#include "pages/login/phone_login_page.h"
#include "pages/login/qr_login_page.h"

namespace {
QPointer<LoginPage> gLoginPage;
// Outside the coroutine: GCC 12 cannot compile QStringLiteral in one.
QUrl loginView() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/login/LoginPage.qml"));
}
QVariantMap loginProperties(QObject* login) {
  return {{QStringLiteral("login"), QVariant::fromValue(login)}};
}
}  // namespace

LoginPage::LoginPage(QObject* parent) : QObject(parent) {}

LoginPage::~LoginPage() = default;

LoginPage* LoginPage::current() {
  return gLoginPage.data();
}

QCoro::Task<> LoginPage::open() {
  // What showSafeDialog would refuse: no page is made for it.
  if (!GlobalConfig::rootContext() || TopRoute::name() == QLatin1String(kRouteName) ||
      SafeDialogHost::instance()->isOpen(QString::fromLatin1(kRouteName)))
    co_return;
  std::unique_ptr<LoginPage> page(new LoginPage());
  QPointer<LoginPage> previous = gLoginPage;
  gLoginPage = page.get();
  page->start();
  co_await showSafeDialog(QString::fromLatin1(kRouteName), loginView(),
                          loginProperties(page.get()));
  if (gLoginPage == page.get()) gLoginPage = previous;
}

void LoginPage::installLoginDialog(UserModel* model) {
  if (model) model->setLoginDialog([]() { return LoginPage::open(); });
}

void LoginPage::start() {
  if (!m_qr && !m_phone) makePage();
}

QObject* LoginPage::qrPageObject() const {
  return m_qr;
}

QObject* LoginPage::phonePageObject() const {
  return m_phone;
}

void LoginPage::makePage() {
  if (m_tab == 0) {
    m_qr = new QRLoginPage(this);
    connect(m_qr, &QRLoginPage::closeRequested, this, &LoginPage::close);
    m_qr->start();
  } else {
    m_phone = new PhoneLoginPage(this);
    connect(m_phone, &PhoneLoginPage::closeRequested, this, &LoginPage::close);
  }
}

void LoginPage::selectTab(int tab) {
  if ((tab != 0 && tab != 1) || tab == m_tab) return;
  delete m_qr;
  m_qr = nullptr;
  delete m_phone;
  m_phone = nullptr;
  m_tab = tab;
  makePage();
  Q_EMIT changed();
}

void LoginPage::close() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), QVariant());
}

#pragma once

// LoginPage: the login dialog, a dialog route "dialog_loginPage" over the
// home window (LoginPage.qml binds to it as `login`), with the QR tab (0,
// first) and the phone tab (1).
//
// Switching tabs deletes the page that is left (its timers stop, its texts
// are lost, its late answers change nothing) and creates the other afresh;
// the QR page then asks for a new code. The dialog closes without a result,
// by its close button or a page's closeRequested; callers look at the login
// state afterwards.
//
// open() shows the dialog (nothing when the home body is absent or the
// dialog is on top already) and completes when it closed. installLoginDialog
// makes it the account model's login dialog (UserModel::isLoginAndLogin).
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>

#include <QCoroTask>

class PhoneLoginPage;
class QRLoginPage;
class UserModel;

class LoginPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(int selectedTab READ selectedTab NOTIFY changed)
  Q_PROPERTY(QObject* qrPage READ qrPageObject NOTIFY changed)
  Q_PROPERTY(QObject* phonePage READ phonePageObject NOTIFY changed)
 public:
  static constexpr const char* kRouteName = "dialog_loginPage";

  explicit LoginPage(QObject* parent = nullptr);
  ~LoginPage() override;

  static QCoro::Task<> open();
  static void installLoginDialog(UserModel* model);
  // The dialog that is open, or null.
  static LoginPage* current();

  int selectedTab() const { return m_tab; }
  QRLoginPage* qrPage() const { return m_qr; }
  PhoneLoginPage* phonePage() const { return m_phone; }

  // Makes the tab's page (the first call on a new dialog starts the QR tab).
  void start();
  Q_INVOKABLE void selectTab(int tab);
  Q_INVOKABLE void close();

 Q_SIGNALS:
  void changed();

 private:
  QObject* qrPageObject() const;
  QObject* phonePageObject() const;
  void makePage();

  int m_tab = 0;
  QRLoginPage* m_qr = nullptr;
  PhoneLoginPage* m_phone = nullptr;
};

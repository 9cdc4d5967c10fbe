#pragma once

// PhoneLoginPage: the phone tab of the login dialog (PhoneLoginPage.qml binds
// to it as `page`).
//
// The phone text keeps at most 11 digits and the code at most 6 (anything
// else typed is dropped). The send control reads "获取验证码" while the
// countdown is idle (60) and "重新发送（N）秒" while it runs: after a
// successful send a 1-second timer on the App clock counts 59 down to 1, and
// at the 60th tick the control is idle again.
//
// A click on the send control does nothing while a send request is waiting
// or the countdown timer exists; an empty phone text gives the toast
// "手机号码不能为空". The login button checks, in this order, the phone
// length, the code length and the agreement (each failing check a toast),
// then logs in; the answer's message is shown as a toast and an accepted
// login asks the dialog to close (closeRequested). A second click while a
// login waits sends nothing.
//
// Answers that arrive after the page was deleted change nothing. Phone
// numbers and codes are never logged.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

class AppTimer;

class PhoneLoginPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phone READ phone NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(bool agreement READ agreement NOTIFY changed)
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
 public:
  static constexpr int kCountdown = 60;

  explicit PhoneLoginPage(QObject* parent = nullptr);
  ~PhoneLoginPage() override;

  QString phone() const { return m_phone; }
  QString code() const { return m_code; }
  bool agreement() const { return m_agreement; }
  int countdown() const { return m_countdown; }
  QString sendLabel() const;
  bool sending() const { return m_sending; }
  bool isCounting() const;

  Q_INVOKABLE void setPhone(const QString& text);
  Q_INVOKABLE void setCode(const QString& text);
  Q_INVOKABLE void toggleAgreement();
  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void login();
  // The address of the user-service agreement (a build setting), opened
  // in the system browser by openAgreement().
  static QUrl agreementUrl();
  Q_INVOKABLE void openAgreement();

 Q_SIGNALS:
  void changed();
  void closeRequested();

 private:
  QCoro::Task<> doSend(QString phone);
  QCoro::Task<> doLogin(QString phone, QString code);
  void onTick();

  QString m_phone;
  QString m_code;
  bool m_agreement = false;
  int m_countdown = kCountdown;
  int m_ticks = 0;
  bool m_sending = false;
  bool m_loggingIn = false;
  AppTimer* m_timer = nullptr;
};

// The digits of text, at most max of them.
QString keepDigits(const QString& text, int max);

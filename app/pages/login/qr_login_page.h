#pragma once

// QRLoginPage: the QR-code tab of the login dialog (QRLoginPage.qml binds to
// it as `page`).
//
// Refreshing the code: the poll stops; the attempt counter goes up; above 5
// the refresh view shows (expired) and nothing is asked; otherwise the
// service is asked for a code. A non-empty code resets the counter, becomes
// the QR content (the download page with "pt=4&id=<code>") and starts the
// 2-second status poll on the App clock; an empty one refreshes again at
// once, so at most five requests in a row precede the refresh view.
//
// Each poll tick asks the status without waiting for the earlier ones.
// Status 2 (expired, also any failure) shows the refresh view and stops the
// poll; status 3 starts the one login (the logging-in flag), and when it
// completes, whatever its result, the page asks its dialog to close
// (closeRequested). Other statuses keep polling. refreshClicked() gives a
// fresh budget of five attempts.
//
// Answers that arrive after the page was deleted change nothing, and so do
// status answers for a code that is no longer the current one. The code and
// the QR content are never logged.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>

#include <QCoroTask>

class AppTimer;

class QRLoginPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool expired READ expired NOTIFY changed)
  Q_PROPERTY(bool hasCode READ hasCode NOTIFY changed)
  // The QR code of the content, as an image source of the views.
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  // The refresh view's covered placeholder code.
  Q_PROPERTY(QString placeholderSource READ placeholderSource CONSTANT)
 public:
  static constexpr qint64 kPollMs = 2000;
  static constexpr int kMaxAttempts = 5;

  explicit QRLoginPage(QObject* parent = nullptr);
  ~QRLoginPage() override;

  // The page opened: refreshes the code.
  void start();
  Q_INVOKABLE void refreshClicked();

  bool expired() const { return m_expired; }
  bool hasCode() const { return !m_code.isEmpty(); }
  bool loggingIn() const { return m_loggingIn; }
  int attempts() const { return m_attempts; }
  bool isPolling() const;
  QString qrContent() const { return m_qrContent; }
  QString qrSource() const;
  QString placeholderSource() const;

 Q_SIGNALS:
  void changed();
  void closeRequested();

 private:
  void refreshCode();
  QCoro::Task<> requestCode();
  void onPollTick();
  QCoro::Task<> queryStatus(QString code);
  QCoro::Task<> login(QString code);
  void stopPoll();

  QString m_code;
  QString m_qrContent;
  AppTimer* m_poll = nullptr;
  int m_attempts = 0;
  bool m_loggingIn = false;
  bool m_expired = false;
};

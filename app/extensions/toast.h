#pragma once

// Toast: the one toast that is showing, as state for the toast overlay view
// (the home window's ToastView binds to Toast::instance()). show() dismisses
// the current toast, shows the new one and dismisses it after `duration`
// seconds of the App clock, then calls onFinish. A toast replaced before its
// time, or dismissed by cancel(), still has its onFinish called when that
// time is up. A caller's own view (customView, a bundled QML file) replaces
// the standard message box; it is centred at its own size where the box
// would be.

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

class AppTimer;

struct ToastOptions {
  quint32 backgroundColor = 0xAA000000;
  quint32 textColor = 0xFFFFFFFF;
  int durationSeconds = 2;
  int gravity = 0;
  bool modal = true;
  // The caller's own view in place of the message box; empty: the box.
  QUrl customView;
  std::function<void()> onFinish;
};

class Toast : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool showing READ showing NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(quint32 backgroundColor READ backgroundColor NOTIFY changed)
  Q_PROPERTY(quint32 textColor READ textColor NOTIFY changed)
  Q_PROPERTY(int gravity READ gravity NOTIFY changed)
  Q_PROPERTY(bool modal READ modal NOTIFY changed)
  Q_PROPERTY(QUrl customView READ customView NOTIFY changed)
 public:
  static Toast* instance();
  static void show(const QString& text, const ToastOptions& options = {});
  static void cancel();

  bool showing() const { return m_showing; }
  QString text() const { return m_text; }
  quint32 backgroundColor() const { return m_options.backgroundColor; }
  quint32 textColor() const { return m_options.textColor; }
  int gravity() const { return m_options.gravity; }
  bool modal() const { return m_options.modal; }
  QUrl customView() const { return m_options.customView; }

  // cancel() for the views (a custom view that dismisses on a tap).
  Q_INVOKABLE void dismissShown() { cancel(); }

 signals:
  void changed();

 private:
  Toast() = default;
  void dismiss(bool finished);
  // Dismisses the toast now; its onFinish runs at its own time.
  void dismissEarly();

  bool m_showing = false;
  QString m_text;
  ToastOptions m_options;
  AppTimer* m_timer = nullptr;
  qint64 m_dueMs = 0;
};

#pragma once

// SimpleAlertDialog: the question asked before the cache is cleared, a dialog
// route "/AlertPage" over the home window (SimpleAlertDialog.qml binds to
// this object as `dialog`). show() answers 1 (confirmed), 0 (cancelled) or
// none (dismissed by a click on the backdrop, or not shown because the home
// body is absent or the dialog is already on top); callers take anything but
// 1 as a refusal.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <optional>

#include <QCoroTask>

class SimpleAlertDialog : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString content READ content CONSTANT)
  Q_PROPERTY(bool lightText READ lightText CONSTANT)
 public:
  static constexpr const char* kRouteName = "/AlertPage";

  static QCoro::Task<std::optional<int>> show();

  QString content() const { return QStringLiteral("确认清除缓存数据吗?"); }
  // The content and cancel texts are light over a dark backdrop: the dark
  // theme, or the recommendation page behind the dialog.
  bool lightText() const { return m_lightText; }

  Q_INVOKABLE void confirm();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void dismiss();

 private:
  SimpleAlertDialog();
  bool m_lightText = false;
};

// Whether dialog texts are drawn light: the preference "isDark", or the
// recommendation page (its dark backdrop) showing behind the dialog.
bool dialogTextIsLight();

#pragma once

// SwitchToRecommendDialog: the left menu's question before it switches to
// the recommendation page while another list plays, a dialog route
// "SwitchToRecommend_dialog" (SwitchToRecommendDialog.qml binds to this
// object as `dialog`).
//
// show() answers true ("是"), false ("否"), or none (dismissed by the
// backdrop, or not shown). "是" with the always-allow flag on first stores
// true under "allowedSwitchToRecommend"; nothing else is ever stored.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <optional>

#include <QCoroTask>

class SwitchToRecommendDialog : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool alwaysAllow READ alwaysAllow NOTIFY changed)
  Q_PROPERTY(bool lightText READ lightText CONSTANT)
 public:
  static constexpr const char* kRouteName = "SwitchToRecommend_dialog";
  static constexpr const char* kAllowedKey = "allowedSwitchToRecommend";

  static QCoro::Task<std::optional<bool>> show();

  bool alwaysAllow() const { return m_alwaysAllow; }
  bool lightText() const { return m_lightText; }

  Q_INVOKABLE void toggleAlwaysAllow();
  Q_INVOKABLE void yes();
  Q_INVOKABLE void no();
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void changed();

 private:
  SwitchToRecommendDialog();
  QCoro::Task<> answerYes();
  bool m_alwaysAllow = false;
  bool m_lightText = false;
};

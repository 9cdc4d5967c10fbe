#pragma once

// FreeTimeIndicatorProgress: the free-time control of the navigation bar
// (FreeTimeIndicatorProgress.qml binds to one instance as `indicator`).
//
// Shown (isShowFreeTime) only to a listener who is neither a paid nor a free
// member, whose paid listen card has no time left, while the service offers
// free play ("openFreePlaySign" 1). The remaining time is the free-play
// model's available seconds, taken as 0 when negative: none left below 1;
// the text is Utils::formatHHMMSS of it ("59:59", "01:00:00", "00:00").
//
// Records: "showBtn" once per control, at the first refresh in which it is
// shown; "clickEffect" on every tap (advertising records through
// ZelAdLRLog::sendMsg, AVAILABLE_TIME the stored value, not clamped).
//
// A tap opens the unlock dialog through the opener that the unlock dialog's
// model installs (setUnlockDialogOpener); without one the tap is logged as
// an error and opens nothing.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <functional>

#include <nlohmann/json.hpp>

class UserModel;
class ZelAdFreePlayModel;
class ZelPaidFreeListenCardModel;

// What the three tests read, as plain values.
struct FreeTimeInputs {
  bool paidVip = false;
  bool freeVip = false;
  bool cardExpired = true;      // the paid listen card has no time left
  qint64 openFreePlaySign = 0;  // 1: free play is offered
  qint64 availableTime = 0;     // seconds, as stored (may be negative)

  // From the given models, or Store's for those that are null (a model
  // that does not exist reads as its default above).
  static FreeTimeInputs from(const UserModel* user = nullptr,
                             const ZelAdFreePlayModel* freePlay = nullptr,
                             const ZelPaidFreeListenCardModel* card = nullptr);
};

bool isShowFreeTime(const FreeTimeInputs& in);
bool isShowFreeTime();

class FreeTimeIndicatorProgress : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool hasTime READ hasTime NOTIFY changed)
  Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
 public:
  using Json = nlohmann::ordered_json;
  // Opens the unlock dialog; true when it was shown.
  using DialogOpener = std::function<bool()>;

  // Follows the given models (Store's when null) and refreshes on each of
  // their notifications.
  explicit FreeTimeIndicatorProgress(UserModel* user = nullptr,
                                     ZelAdFreePlayModel* freePlay = nullptr,
                                     ZelPaidFreeListenCardModel* card = nullptr,
                                     QObject* parent = nullptr);

  static bool isExpireTime(const FreeTimeInputs& in);
  static bool isExpireTime();
  static QString expireTime(const FreeTimeInputs& in);
  static QString expireTime();

  static void setUnlockDialogOpener(DialogOpener opener);
  // The advertising record of the control with ADOP = op.
  static Json record(const QString& op, qint64 availableTime);

  bool shown() const { return m_shown; }
  bool hasTime() const { return m_hasTime; }
  QString timeText() const { return m_timeText; }
  bool showRecordSent() const { return m_showRecordSent; }

  // Reads the models again (each of their notifications calls it).
  void refresh();
  // The free-time button.
  Q_INVOKABLE void tap();

 Q_SIGNALS:
  void changed();

 private:
  FreeTimeInputs inputs() const;
  UserModel* m_user;
  ZelAdFreePlayModel* m_freePlay;
  ZelPaidFreeListenCardModel* m_card;
  bool m_shown = false;
  bool m_hasTime = false;
  QString m_timeText;
  bool m_showRecordSent = false;
};

#pragma once

// UserModel: the App's single account model.
//
// Holds the logged-in User, keeps it encrypted in the preference
// "encryptedUser" for the next start, runs the automatic login at start and
// the restore login when the network comes back, answers the membership
// questions (isVip, isPaidVip, isFreeVip) against a service time corrected at
// every login and membership refresh, and fires LoginChangeEvent on every
// login and logout. Store builds it and calls init(); current() is that
// instance (every request reads the user's id and token through it).
//
// Login states: logged out (no user), restored with the login pending, online
// (pref isLogin true, isOfflineLogin false) and offline (isOfflineLogin true).
// isLogin() is (isLogin or isOfflineLogin preference) and a user whose id is
// present and not -1.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include <QCoroTask>

#include "eventbus/event_bus.h"
#include "models/user/user.h"

class UserModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLogin READ isLogin NOTIFY changed)
  Q_PROPERTY(bool isVip READ isVip NOTIFY changed)
  Q_PROPERTY(bool isPaidVip READ isPaidVip NOTIFY changed)
  Q_PROPERTY(bool isFreeVip READ isFreeVip NOTIFY changed)
  Q_PROPERTY(QString vipIcon READ vipIcon NOTIFY changed)
  Q_PROPERTY(QString expireDateStr READ expireDateStr NOTIFY changed)
  Q_PROPERTY(QString headImgUrl READ getHeadImgUrl NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(qint64 userId READ userId NOTIFY changed)

 public:
  explicit UserModel(QObject* parent = nullptr);
  ~UserModel() override;

  // The instance that init() ran on (the Store's), or null.
  static UserModel* current();
  // Makes model the current one without init() (tests).
  static void setCurrent(UserModel* model);

  QCoro::Task<> init();

  const std::optional<User>& user() const { return m_user; }
  qint64 userId() const { return (m_user && m_user->id) ? *m_user->id : -1; }
  QString nickname() const;

  bool isLogin() const;
  bool isOfflineLogin() const;
  bool isUserChanged() const;
  QCoro::Task<bool> isLoginAndLogin();

  bool isPaidVip() const;
  bool isFreeVip() const;
  bool isVip() const;
  QString vipIcon() const;
  QString expireDateStr() const;
  QString getHeadImgUrl() const;
  // Local clock corrected by the service's time of the last sync.
  qint64 serviceTime() const;

  QCoro::Task<> autoLogin();
  QCoro::Task<> offlineLogin();
  QCoro::Task<> loginSuccess(User user, bool isAuto);
  QCoro::Task<> onLastLogin(bool isAuto);
  Q_INVOKABLE void logout(bool isAuto = false);
  QCoro::Task<bool> updateVipInfo();
  void replay();

  // Hooks of the neighbours: the login dialog (awaited until it closes), and
  // the player's replay of the current song when its play right was not
  // confirmed (the handler decides).
  void setLoginDialog(std::function<QCoro::Task<>()> open) { m_openLoginDialog = std::move(open); }
  void setReplayHandler(std::function<void()> replay) { m_replay = std::move(replay); }
  // Tests: the service time offset.
  void setSyncTimes(qint64 server, qint64 local) {
    m_syncServerTime = server;
    m_syncLocalTime = local;
  }
  void setUserForTesting(std::optional<User> user);

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<bool> reqLogin(QString token, qint64 id);
  QCoro::Task<> netRestoreLogin(QString token, qint64 id);
  void sendLoginChangeEvent(bool isLogin, bool isAuto);
  std::optional<qint64> membershipEnd(qint64 wantedType) const;

  std::optional<User> m_user;
  qint64 m_syncServerTime = 0;
  qint64 m_syncLocalTime = 0;
  std::function<QCoro::Task<>()> m_openLoginDialog;
  std::function<void()> m_replay;
  Subscription m_netSub;
  Subscription m_refreshSub;
};

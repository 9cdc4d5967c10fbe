#include "widget/free_time_indicator_progress.h"

#include <algorithm>

#include "log/lr_log.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/ad/zel_paid_free_listen_card_model.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/utils.h"

namespace {

FreeTimeIndicatorProgress::DialogOpener& opener() {
  static FreeTimeIndicatorProgress::DialogOpener f;
  return f;
}

qint64 remaining(const FreeTimeInputs& in) {
  return std::max<qint64>(in.availableTime, 0);
}

}  // namespace

FreeTimeInputs FreeTimeInputs::from(const UserModel* user, const ZelAdFreePlayModel* freePlay,
                                    const ZelPaidFreeListenCardModel* card) {
  if (!user) user = Store::userModel;
  if (!freePlay) freePlay = Store::zelAdFreePlayModel;
  if (!card) card = Store::paidFreeListenCardModel;
  FreeTimeInputs in;
  if (user) {
    in.paidVip = user->isPaidVip();
    in.freeVip = user->isFreeVip();
  }
  if (freePlay) {
    in.openFreePlaySign = freePlay->openFreePlaySign();
    in.availableTime = freePlay->availableTime();
  }
  in.cardExpired = card ? card->isPayListenCardExpireTime() : true;
  return in;
}

bool isShowFreeTime(const FreeTimeInputs& in) {
  if (in.paidVip || in.freeVip) return false;
  return in.cardExpired && in.openFreePlaySign == 1;
}

bool isShowFreeTime() {
  return isShowFreeTime(FreeTimeInputs::from());
}

bool FreeTimeIndicatorProgress::isExpireTime(const FreeTimeInputs& in) {
  return remaining(in) < 1;
}

bool FreeTimeIndicatorProgress::isExpireTime() {
  return isExpireTime(FreeTimeInputs::from());
}

QString FreeTimeIndicatorProgress::expireTime(const FreeTimeInputs& in) {
  return Utils::formatHHMMSS(remaining(in));
}

QString FreeTimeIndicatorProgress::expireTime() {
  return expireTime(FreeTimeInputs::from());
}

void FreeTimeIndicatorProgress::setUnlockDialogOpener(DialogOpener f) {
  opener() = std::move(f);
}

FreeTimeIndicatorProgress::Json FreeTimeIndicatorProgress::record(const QString& op,
                                                                  qint64 availableTime) {
  Json fields = Json::object();
  fields["ENTRYINPAGE"] = "pc_barFreePlay";
  fields["BTN_NAME"] = "PlayFreeVIP";
  fields["ADOP"] = op.toStdString();
  fields["ADTYPE"] = "PlayViewReward";
  fields["AVAILABLE_TIME"] = availableTime;
  return fields;
}

FreeTimeIndicatorProgress::FreeTimeIndicatorProgress(UserModel* user, ZelAdFreePlayModel* freePlay,
                                                     ZelPaidFreeListenCardModel* card,
                                                     QObject* parent)
    : QObject(parent),
      m_user(user ? user : Store::userModel),
      m_freePlay(freePlay ? freePlay : Store::zelAdFreePlayModel),
      m_card(card ? card : Store::paidFreeListenCardModel) {
  if (m_user) connect(m_user, &UserModel::changed, this, &FreeTimeIndicatorProgress::refresh);
  if (m_freePlay)
    connect(m_freePlay, &ZelAdFreePlayModel::changed, this, &FreeTimeIndicatorProgress::refresh);
  if (m_card)
    connect(m_card, &ZelPaidFreeListenCardModel::changed, this,
            &FreeTimeIndicatorProgress::refresh);
  refresh();
}

FreeTimeInputs FreeTimeIndicatorProgress::inputs() const {
  return FreeTimeInputs::from(m_user, m_freePlay, m_card);
}

void FreeTimeIndicatorProgress::refresh() {
  const FreeTimeInputs in = inputs();
  const bool shown = isShowFreeTime(in);
  const bool hasTime = !isExpireTime(in);
  const QString text = expireTime(in);
  if (shown && !m_showRecordSent) {
    m_showRecordSent = true;
    Json fields = record(QStringLiteral("showBtn"), in.availableTime);
    ZelAdLRLog::sendMsg(fields);
  }
  if (shown == m_shown && hasTime == m_hasTime && text == m_timeText) return;
  m_shown = shown;
  m_hasTime = hasTime;
  m_timeText = text;
  Q_EMIT changed();
}

void FreeTimeIndicatorProgress::tap() {
  const FreeTimeInputs in = inputs();
  Json fields = record(QStringLiteral("clickEffect"), in.availableTime);
  ZelAdLRLog::sendMsg(fields);
  if (!opener()) {
    LRLog::logError("FreeTimeIndicator", "tap", "the unlock dialog is not available in this build");
    return;
  }
  opener()();
}

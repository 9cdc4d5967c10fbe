/*
 * Backs the free listening time dialog: it fetches a signed code, shows it as a QR image, and
 * polls the free-play configuration until time is gained or the code expires. doRequest starts
 * fetchCode, which awaits makeQrUrl (a signed request, then encryption of a small JSON payload),
 * stores the text and starts a repeating timer. freeTimeStatus counts the ticks and runs poll, and
 * a gain closes the dialog with pop(false). For the listen kind, playback is also watched, so the
 * remaining audition seconds refresh and the dialog closes when the audition ends.
 */
#include "pages/dialog/qr_free_time_model.h"

#include "data/song.h"
#include "data/song_pay_info.h"
#include "extensions/guarded_zone.h"
#include "http/http_utils.h"
#include "http/pay_model.h"
#include "log/lr_log.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/music_model.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/dialog/common_model_dialog.h"
#include "pages/dialog/qr_buy_vip_dialog.h"
#include "pages/login/qr_code_image.h"
#include "utils/app_clock.h"
#include "utils/encrypt.h"
#include "widget/free_time_indicator_progress.h"

namespace {
// Outside the coroutine: the log's call-site default argument does not
// compile inside one with GCC 12.
void logSignError(const QString& error) {
  LRLog::logError(QStringLiteral("ad"), QStringLiteral("makeQrUrl"), error);
}

// The payload is a JSON object holding the type and the sign; makeQrUrl encrypts its dumped text.
QString qrPayload(const QString& sign) {
  const HttpUtils::Json payload{{"type", "freeTime"}, {"sign", sign.toStdString()}};
  return QString::fromStdString(JsonReader::dump(payload));
}

// Returns empty text when the answer has no data object, or when its sign is missing or not a
// string.
QString signOf(const HttpUtils::Json* data) {
  if (!data) return QString();
  const auto it = data->find("sign");
  if (it == data->end() || !it->is_string()) return QString();
  return QString::fromStdString(it->get<std::string>());
}
}  // namespace

// Any failure yields an empty string, which fetchCode turns into the failure view. The signing
// stage and the encryption stage log their errors separately.
QCoro::Task<QString> makeQrUrl() {
  QString sign;
  QString error;
  try {
    HttpUtils http;
    const std::optional<BaseResult> result =
        co_await http.request4BaseResult(QStringLiteral("/advert/sign/pc"), nullptr,
                                         QStringLiteral("get"), std::nullopt, /*encrypt=*/true);
    if (!result) {
      error = QStringLiteral("no answer");
    } else {
      sign = signOf(result->dataObject());
    }
    // A readable answer without a sign is logged together with the service's result code.
    if (error.isEmpty() && sign.isEmpty())
      error = QStringLiteral("no sign (code ") + result->code + QStringLiteral(")");
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (sign.isEmpty()) {
    logSignError(error);
    co_return QString();
  }
  QString code;
  try {
    code = co_await Encrypt::aesEncrypt(qrPayload(sign));
  } catch (const std::exception& e) {
    // A build without its AES setting: the dialog shows its refresh view
    // instead of loading for ever.
    logSignError(QStringLiteral("cannot encrypt the code: ") + QString::fromUtf8(e.what()));
  }
  co_return code;
}

QrFreeTimeModel::QrFreeTimeModel(FreeTimeType kind, MusicModel* music, PlayListModel* queue,
                                 ZelAdFreePlayModel* freePlay, QObject* parent)
    : BaseDialogModel(QString::fromLatin1(kDefaultRouteName), parent),
      m_kind(kind),
      m_music(music ? music : Store::musicModel),
      m_queue(queue ? queue : Store::playListModel),
      m_freePlay(freePlay ? freePlay : Store::zelAdFreePlayModel) {
  setTitle(titleOf(FreeTimeType::freeTime));
  // The song current at construction is kept for the song name and the audition seconds.
  if (m_queue) m_song = m_queue->getCurrentSong();
  // A freeTime request whose free time has not expired becomes availableTime, and the title is
  // then set again for the adjusted kind.
  if (m_kind == FreeTimeType::freeTime && !FreeTimeIndicatorProgress::isExpireTime())
    m_kind = FreeTimeType::availableTime;
  setTitle(titleOf(m_kind));
}

QrFreeTimeModel::~QrFreeTimeModel() {
  QObject::disconnect(m_songWatcher);
  QObject::disconnect(m_positionWatcher);
}

bool QrFreeTimeModel::open(FreeTimeType kind) {
  return CommonModelDialog::show(new QrFreeTimeModel(kind));
}

QString QrFreeTimeModel::titleOf(FreeTimeType kind) {
  switch (kind) {
    case FreeTimeType::freeTime:
      return QStringLiteral("看视频解锁会员曲库");
    case FreeTimeType::availableTime:
      return QStringLiteral("看视频获得更多免费时长");
    case FreeTimeType::listen:
    case FreeTimeType::noListen:
      return QStringLiteral("扫码看视频畅听会员曲库");
    case FreeTimeType::runOutOfTime:
      return QStringLiteral("扫码继续畅听会员曲库");
  }
  return QString();
}

QString QrFreeTimeModel::getSubTitle() const {
  switch (m_kind) {
    case FreeTimeType::freeTime:
      return QString();
    case FreeTimeType::availableTime:
      return QStringLiteral("剩余时长：") + FreeTimeIndicatorProgress::expireTime() +
             QStringLiteral(" (仅限当前设备使用)");
    case FreeTimeType::listen:
      return QStringLiteral("试听剩余：") + QString::number(getPartTime()) + QStringLiteral(" 秒");
    case FreeTimeType::noListen:
      return QStringLiteral("版权要求播放此歌曲需解锁");
    case FreeTimeType::runOutOfTime:
      return QStringLiteral("免费时长已用尽");
  }
  return QString();
}

QString QrFreeTimeModel::songName() const {
  return m_song ? QStringLiteral("《") + m_song->name + QStringLiteral("》") : QString();
}

qint64 QrFreeTimeModel::getPartTime() const {
  if (!m_music || !m_music->isAudition() || !m_queue || !m_song) return 0;
  if (m_queue->getCurrentSong() != m_song) return 0;
  const auto& part = m_song->payInfo ? m_song->payInfo->music30sPartInfo : nullptr;
  if (!part) return 0;
  // Remaining audition seconds are the part length minus the seconds played, never below 0.
  // Example: a part from 30 to 60 with position 12000 ms gives 30 - 12 = 18. The answer is 0 once
  // another song is current.
  return qMax<qint64>(0, part->end - part->start - m_music->position() / 1000);
}

QString QrFreeTimeModel::qrSource() const {
  return m_qrText.isEmpty() ? QString() : QrCodeImage::source(m_qrText);
}

QString QrFreeTimeModel::placeholderQrSource() {
  return QrCodeImage::source(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaa"));
}

void QrFreeTimeModel::setHelpShown(bool shown) {
  if (m_helpShown == shown) return;
  m_helpShown = shown;
  emit changed();
}

bool QrFreeTimeModel::isPolling() const {
  return m_timer && m_timer->isActive();
}

QUrl QrFreeTimeModel::bodySource() const {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/QrFreeTimeDialog.qml"));
}

QUrl QrFreeTimeModel::otherSource() const {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/QrFreeTimeHelp.qml"));
}

// The initRequest flag is ignored: every call fetches a new code.
void QrFreeTimeModel::doRequest(bool) {
  GuardedZone::guarded(fetchCode());
}

QCoro::Task<> QrFreeTimeModel::fetchCode() {
  const QPointer<QrFreeTimeModel> self(this);
  // m_request numbers this fetch; a newer fetch or dispose4Model makes the older one drop its
  // result.
  const quint64 request = ++m_request;
  m_qrText.clear();
  setLoaderState(LoaderState::Loading);
  // Playback watchers are connected only for the listen kind, and only once, on the first fetch.
  if (m_kind == FreeTimeType::listen && m_music && !m_songWatcher) {
    m_songWatcher =
        connect(m_music, &MusicModel::isAuditionChanged, this, [this] { onPlaybackChanged(); });
    m_positionWatcher =
        connect(m_music, &MusicModel::positionChanged, this, [this] { onPlaybackChanged(); });
  }
  const QString text = co_await makeQrUrl();
  // isShown is also checked, so a code that arrives after the dialog has closed is dropped.
  if (!self || request != m_request || !isShown()) co_return;
  m_qrText = text;
  if (m_qrText.isEmpty()) {
    setLoaderState(LoaderState::Failed);
    co_return;
  }
  // Any earlier timer is stopped and deleted, so each code gets a fresh timer and a fresh tick
  // count.
  stopTimer();
  m_ticks = 0;
  m_timer = new AppTimer(this);
  m_timer->setSingleShot(false);
  m_timer->setInterval(kPollMs);
  connect(m_timer, &AppTimer::timeout, this, [this] { freeTimeStatus(); });
  m_timer->start();
  setLoaderState(LoaderState::Succeed);
}

void QrFreeTimeModel::freeTimeStatus() {
  ++m_ticks;
  // Ticks before kFirstPollTick only count. From kLastTick on, the code is withdrawn and the timer
  // stopped, yet that tick still runs one last poll.
  if (m_ticks < kFirstPollTick) return;
  if (m_ticks >= kLastTick) {
    m_qrText.clear();
    setLoaderState(LoaderState::Failed);
    stopTimer();
  }
  GuardedZone::guarded(poll());
}

QCoro::Task<> QrFreeTimeModel::poll() {
  const QPointer<QrFreeTimeModel> self(this);
  if (!m_freePlay) co_return;
  const bool gained = co_await m_freePlay->doRequestConfig(true);
  if (!self || !gained) co_return;
  // Marking the time as gained makes dispose4Model skip its extra configuration check.
  m_timeGained = true;
  pop(false);
}

void QrFreeTimeModel::refreshClicked() {
  GuardedZone::guarded(refresh());
}

QCoro::Task<> QrFreeTimeModel::refresh() {
  const QPointer<QrFreeTimeModel> self(this);
  // Refresh first checks whether time was already gained and fetches a new code only when it was
  // not; without a free-play model it goes straight to a new code.
  const bool gained = m_freePlay && co_await m_freePlay->doRequestConfig(true);
  if (!self) co_return;
  if (gained) {
    m_timeGained = true;
    pop(false);
    co_return;
  }
  doRequest(false);
}

void QrFreeTimeModel::openVipClicked() {
  GuardedZone::guarded(openVip());
}

QCoro::Task<> QrFreeTimeModel::openVip() {
  const QPointer<QrFreeTimeModel> self(this);
  UserModel* user = UserModel::current();
  if (!user) co_return;
  const bool loggedIn = co_await user->isLoginAndLogin();
  if (!self || !loggedIn) co_return;
  // The kind and title are read before pop closes this dialog. The purchase dialog reuses the
  // title, and when it closes the free-time dialog reopens with the same kind.
  const FreeTimeType kind = m_kind;
  const QString title = this->title();
  pop(true, QStringLiteral("freeTimeBtn"));
  auto* buy = new QrBuyVipDialog(VipCenterSource::freeAd, user);
  buy->setTitle(title);
  CommonModelDialog::show(buy, [kind](const QVariant&) { QrFreeTimeModel::open(kind); });
}

void QrFreeTimeModel::onPlaybackChanged() {
  if (!m_queue || !m_music) return;
  m_song = m_queue->getCurrentSong();
  // The current song is read again. When the audition stops, the dialog closes; otherwise changed
  // refreshes the remaining seconds.
  if (!m_music->isAudition()) {
    pop(false);
    return;
  }
  emit changed();
}

void QrFreeTimeModel::stopTimer() {
  if (!m_timer) return;
  m_timer->stop();
  // deleteLater is used because stopTimer can run inside the timer's own timeout, from
  // freeTimeStatus.
  m_timer->deleteLater();
  m_timer = nullptr;
}

void QrFreeTimeModel::dispose4Model() {
  QObject::disconnect(m_songWatcher);
  QObject::disconnect(m_positionWatcher);
  m_songWatcher = {};
  stopTimer();
  // Bumping m_request makes a code still being fetched get discarded. The extra configuration
  // check that follows runs only when no poll has gained time.
  ++m_request;
  if (!m_timeGained && m_freePlay)
    GuardedZone::guarded([](QPointer<ZelAdFreePlayModel> freePlay) -> QCoro::Task<> {
      if (freePlay) co_await freePlay->doRequestConfig(true);
    }(m_freePlay));
  BaseDialogModel::dispose4Model();
}

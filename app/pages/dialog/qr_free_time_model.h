#pragma once

// QrFreeTimeModel: the unlock dialog. It shows a QR code that the phone app
// scans; watching videos there earns free listening time for this device.
// Its body is QrFreeTimeDialog.qml (shown in CommonModelDialog).
//
// Kinds (FreeTimeType) and their titles: freeTime "看视频解锁会员曲库" (no
// free time left; turned into availableTime when time is left),
// availableTime "看视频获得更多免费时长", listen and noListen
// "扫码看视频畅听会员曲库", runOutOfTime "扫码继续畅听会员曲库".
//
// The code (doRequest): the QR text is the hex of Encrypt::aesEncrypt over
// {"type":"freeTime","sign":<sign>}, the sign being "data"."sign" of GET
// "/advert/sign/pc". The key and IV come from the settings file; neither
// they nor the QR text are logged. No sign: state failed (the refresh view).
// A code: state succeed and a 3-second poll on the App clock. Ticks 1 and 2
// do nothing; each later tick asks the free-play model (doRequestConfig with
// its toast); new time closes the dialog without a result. From tick 31 (93
// s) the code is withdrawn (state failed) and the timer stops after that
// tick's poll: at most 29 polls per code. "刷新" asks once more and fetches a
// new code when no time came.
//
// Kind listen follows the playback: the song becomes the current song on
// every change; the dialog closes when no preview plays any more.
//
// Closing (dispose4Model): the watcher and the timer end; when no time was
// gained the free-play model is asked once more, so that time earned just
// before closing is seen.
//
// "开通会员": after a login (asked when needed) the dialog closes with
// "freeTimeBtn" and the purchase dialog opens with this title and the source
// freeAd; when it closes, an unlock dialog of the same kind opens again.
//
// Thread rule: App thread only.

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <memory>

#include <QCoroTask>

#include "models/dialog_control_model.h"
#include "pages/dialog/base_dialog_model.h"

class AppTimer;
class MusicModel;
class PlayListModel;
class Song;
class ZelAdFreePlayModel;

// The QR text of the unlock dialog; "" when the service gave no sign.
QCoro::Task<QString> makeQrUrl();

class QrFreeTimeModel : public BaseDialogModel {
  Q_OBJECT
  Q_PROPERTY(int kind READ kindIndex CONSTANT)
  Q_PROPERTY(QString subTitle READ getSubTitle NOTIFY changed)
  Q_PROPERTY(QString songName READ songName NOTIFY changed)
  Q_PROPERTY(qint64 partTime READ getPartTime NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  // The refresh view's placeholder pattern: a code of a fixed text.
  Q_PROPERTY(QString placeholderQrSource READ placeholderQrSource CONSTANT)
  Q_PROPERTY(bool hasQr READ hasQr NOTIFY changed)
  Q_PROPERTY(bool helpShown READ helpShown WRITE setHelpShown NOTIFY changed)
 public:
  static constexpr qint64 kPollMs = 3000;
  static constexpr int kFirstPollTick = 3;
  static constexpr int kLastTick = 31;

  // Models null: Store's.
  explicit QrFreeTimeModel(FreeTimeType kind, MusicModel* music = nullptr,
                           PlayListModel* queue = nullptr, ZelAdFreePlayModel* freePlay = nullptr,
                           QObject* parent = nullptr);
  ~QrFreeTimeModel() override;

  // Opens an unlock dialog of that kind; false when CommonModelDialog
  // refused (another one on top, or no home body).
  static bool open(FreeTimeType kind);
  static QString titleOf(FreeTimeType kind);

  FreeTimeType kind() const { return m_kind; }
  int kindIndex() const { return int(m_kind); }
  QString getSubTitle() const;
  QString songName() const;
  qint64 getPartTime() const;
  QString qrText() const { return m_qrText; }
  QString qrSource() const;
  static QString placeholderQrSource();
  bool hasQr() const { return !m_qrText.isEmpty(); }
  bool helpShown() const { return m_helpShown; }
  void setHelpShown(bool shown);
  bool timeGained() const { return m_timeGained; }
  int ticks() const { return m_ticks; }
  bool isPolling() const;

  QUrl bodySource() const override;
  QUrl otherSource() const override;
  void doRequest(bool initRequest = true) override;
  void dispose4Model() override;

  // One tick of the poll timer.
  void freeTimeStatus();
  // The refresh view's "刷新".
  Q_INVOKABLE void refreshClicked();
  // "开通会员".
  Q_INVOKABLE void openVipClicked();

 private:
  QCoro::Task<> fetchCode();
  QCoro::Task<> poll();
  QCoro::Task<> refresh();
  QCoro::Task<> openVip();
  void stopTimer();
  void onPlaybackChanged();

  FreeTimeType m_kind;
  QPointer<MusicModel> m_music;
  QPointer<PlayListModel> m_queue;
  QPointer<ZelAdFreePlayModel> m_freePlay;
  std::shared_ptr<Song> m_song;
  QString m_qrText;
  AppTimer* m_timer = nullptr;
  int m_ticks = 0;
  quint64 m_request = 0;
  bool m_timeGained = false;
  bool m_helpShown = false;
  QMetaObject::Connection m_songWatcher;
  QMetaObject::Connection m_positionWatcher;
};

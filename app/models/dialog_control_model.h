#pragma once

// DialogControlModel: which dialog opens for a song that may not be played
// in full. Store builds it after the upgrade model; the play road and the
// progress bar call unlockPay3Music.
//
// Choosing, for song S (a member: paid or free membership):
//   listen (its preview plays), not a member  -> unlock dialog "listen"
//   listen, member                            -> none
//   not listen, S sold in a purchasable album -> the album notice (members
//                                                too)
//   not listen, otherwise, not a member       -> unlock dialog "noListen"
//   not listen, otherwise, member             -> none
// Every unlock dialog has the route name "dialog_common_model_dialog", and
// CommonModelDialog::show refuses one while that route is on top: a request
// that comes while one is open is dropped, not queued.
//
// The unlock dialog is a view (QrFreeTimeModel::open): the start-up installs
// it with setFreeTimeDialogOpener (installModelViews, main/model_views.h).
//
// The album notice: a toast over the home body, not modal, centred, for 3
// seconds, its own view the text "该歌曲属于数专，请到莉拉音乐App购买>>" on a
// dark box (pages/dialog/AlbumNoticeToast.qml); tapping the box dismisses
// it. Its future completes when the 3 seconds have run, tapped or not.
//
// Thread rule: App thread only.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>

class Song;

// The kinds of unlock dialog.
enum class FreeTimeType { freeTime, availableTime, listen, noListen, runOutOfTime };

class DialogControlModel : public QObject {
  Q_OBJECT
 public:
  static constexpr int kAlbumNoticeSeconds = 3;

  explicit DialogControlModel(QObject* parent = nullptr) : QObject(parent) {}

  // listen: a preview of the song is playing.
  void unlockPay3Music(std::shared_ptr<Song> song, bool listen);
  QCoro::Task<> lirraAlbumInterceptDialog();
  // The album notice's own view.
  static QUrl albumNoticeView();

  // Opens an unlock dialog of that kind through the installed opener; false
  // when it refused, and false with an error line while none is installed.
  static bool openFreeTimeDialog(FreeTimeType kind);
  // Installs the opener (an empty function removes it).
  static void setFreeTimeDialogOpener(std::function<bool(FreeTimeType)> opener);

 signals:
  void changed();
  // Every request, before the choice (the player's records and tests).
  void unlockPay3MusicRequested(std::shared_ptr<Song> song, bool listen);
};

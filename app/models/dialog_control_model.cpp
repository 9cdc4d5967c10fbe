#include "models/dialog_control_model.h"

#include "data/song.h"
#include "extensions/toast.h"
#include "models/user_model.h"
#include "pages/dialog/qr_free_time_model.h"

void DialogControlModel::unlockPay3Music(std::shared_ptr<Song> song, bool listen) {
  emit unlockPay3MusicRequested(song, listen);
  const UserModel* user = UserModel::current();
  const bool member = user && (user->isPaidVip() || user->isFreeVip());
  if (listen) {
    if (!member) QrFreeTimeModel::open(FreeTimeType::listen);
    return;
  }
  if (song && song->isLirraAlbumSong()) {
    lirraAlbumInterceptDialog();
    return;
  }
  if (!member) QrFreeTimeModel::open(FreeTimeType::noListen);
}

void DialogControlModel::lirraAlbumInterceptDialog() {
  ToastOptions options;
  options.backgroundColor = 0xCC000000;
  options.gravity = 1;
  options.modal = false;
  options.durationSeconds = kAlbumNoticeSeconds;
  Toast::show(QStringLiteral("该歌曲属于数专，请到莉拉音乐App购买>>"), options);
}

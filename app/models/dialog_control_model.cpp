#include "models/dialog_control_model.h"

#include "data/song.h"
#include "extensions/toast.h"
#include "models/user_model.h"
#include "utils/debug_print.h"

namespace {
std::function<bool(FreeTimeType)> gFreeTimeDialogOpener;
}  // namespace

bool DialogControlModel::openFreeTimeDialog(FreeTimeType kind) {
  const std::function<bool(FreeTimeType)> opener = gFreeTimeDialogOpener;
  if (!opener) {
    lrLogError("dialog", "freeTime",
               QStringLiteral("no unlock dialog opener installed (kind %1)").arg(int(kind)));
    return false;
  }
  return opener(kind);
}

void DialogControlModel::setFreeTimeDialogOpener(std::function<bool(FreeTimeType)> opener) {
  gFreeTimeDialogOpener = std::move(opener);
}

void DialogControlModel::unlockPay3Music(std::shared_ptr<Song> song, bool listen) {
  emit unlockPay3MusicRequested(song, listen);
  const UserModel* user = UserModel::current();
  const bool member = user && (user->isPaidVip() || user->isFreeVip());
  if (listen) {
    if (!member) openFreeTimeDialog(FreeTimeType::listen);
    return;
  }
  if (song && song->isLirraAlbumSong()) {
    lirraAlbumInterceptDialog();
    return;
  }
  if (!member) openFreeTimeDialog(FreeTimeType::noListen);
}

void DialogControlModel::lirraAlbumInterceptDialog() {
  ToastOptions options;
  options.backgroundColor = 0xCC000000;
  options.gravity = 1;
  options.modal = false;
  options.durationSeconds = kAlbumNoticeSeconds;
  Toast::show(QStringLiteral("该歌曲属于数专，请到莉拉音乐App购买>>"), options);
}

/*
 * Chooses between two dialogs for a blocked song. unlockPay3Music announces the request, reads the
 * current user's membership, and then either calls the unlock-dialog opener or starts the album
 * notice. The opener is one process-wide function shared by every instance. The album notice is a
 * coroutine that waits on a one-shot completion object fired by the toast's finish callback.
 */
#include "models/dialog_control_model.h"

#include <QCoroSignal>

#include "data/song.h"
#include "extensions/dialog_utils.h"
#include "extensions/toast.h"
#include "models/user_model.h"
#include "utils/debug_print.h"

namespace {
std::function<bool(FreeTimeType)> gFreeTimeDialogOpener;
}  // namespace

bool DialogControlModel::openFreeTimeDialog(FreeTimeType kind) {
  // The opener is copied before the call, so an opener that replaces or removes itself while
  // running does not destroy the function being run.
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
  // With no current user, this counts as not a member, so the unlock dialog is chosen.
  const bool member = user && (user->isPaidVip() || user->isFreeVip());
  if (listen) {
    if (!member) openFreeTimeDialog(FreeTimeType::listen);
    return;
  }
  if (song && song->isLirraAlbumSong()) {
    // The notice runs on its own; nobody here waits for it.
    [[maybe_unused]] auto notice = lirraAlbumInterceptDialog();
    return;
  }
  if (!member) openFreeTimeDialog(FreeTimeType::noListen);
}

QUrl DialogControlModel::albumNoticeView() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/AlbumNoticeToast.qml"));
}

QCoro::Task<> DialogControlModel::lirraAlbumInterceptDialog() {
  ToastOptions options;
  options.gravity = 1;
  options.modal = false;
  options.durationSeconds = kAlbumNoticeSeconds;
  options.customView = albumNoticeView();
  // The toast runs onFinish once its time is up, also when it was tapped
  // away or replaced earlier.
  auto* completion = new DialogCompletion();
  options.onFinish = [completion]() {
    emit completion->finished(QVariant());
    completion->deleteLater();
  };
  Toast::show(QString(), options);
  co_await qCoro(completion, &DialogCompletion::finished);
}

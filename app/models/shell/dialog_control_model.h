#pragma once

// The unlock-dialog model (built after PlayListModel, whose current song it follows).
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.
// unlockPay3Music only announces the request (unlockPay3MusicRequested);
// no dialog opens until the dialogs are built.

#include <QObject>
#include <memory>

class Song;

class DialogControlModel : public QObject {
  Q_OBJECT
 public:
  explicit DialogControlModel(QObject* parent = nullptr) : QObject(parent) {}

  // The player asks for the unlock dialog of a song without full right;
  // listen: its preview is playing.
  void unlockPay3Music(std::shared_ptr<Song> song, bool listen);

 signals:
  void changed();
  void unlockPay3MusicRequested(std::shared_ptr<Song> song, bool listen);
};

inline void DialogControlModel::unlockPay3Music(std::shared_ptr<Song> song, bool listen) {
  emit unlockPay3MusicRequested(std::move(song), listen);
}

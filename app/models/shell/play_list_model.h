#pragma once

// PlayListModel: the current play list.
// Start-up shell: Store::init constructs it and calls init with the user
// model; the list, its songs and the liked-song checks come with its own
// issue. Until then there is no current song.

#include <QObject>
#include <memory>

class Song;
class UserModel;

class PlayListModel : public QObject {
    Q_OBJECT
public:
    explicit PlayListModel(QObject *parent = nullptr) : QObject(parent) {}
    void init(UserModel *userModel) { m_userModel = userModel; }
    // The song at the play position of the current list; none while empty.
    std::shared_ptr<Song> getCurrentSong() const { return nullptr; }

signals:
    void changed();

private:
    UserModel *m_userModel = nullptr;
};

#pragma once

// MusicModel: the player model.
// Start-up shell: Store::init constructs and initialises it in its fixed
// place and the desktop-lyric messages call its three controls; playback
// itself is built by its own issue. Until then the controls do nothing.

#include <QObject>

class MusicModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
public:
    explicit MusicModel(QObject *parent = nullptr) : QObject(parent) {}
    void init() {}
    bool playing() const { return false; }

    // The next song by the play mode (manual: asked by the user).
    void nextMusic(bool manual) { Q_UNUSED(manual); }
    void prePlay() {}
    void togglePlay() {}

signals:
    void changed();
};

#pragma once

// The followed-artists model.
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.

#include <QObject>

class SingerByFollowModel : public QObject {
    Q_OBJECT
public:
    explicit SingerByFollowModel(QObject *parent = nullptr) : QObject(parent) {}
    void init() {}

signals:
    void changed();
};

#pragma once

// The paid listen-card model.
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.

#include <QObject>

class ZelPaidFreeListenCardModel : public QObject {
    Q_OBJECT
public:
    explicit ZelPaidFreeListenCardModel(QObject *parent = nullptr) : QObject(parent) {}
    void init() {}

signals:
    void changed();
};

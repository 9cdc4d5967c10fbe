#pragma once

// The free-listening offer model.
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.

#include <QObject>

class ZelAdFreePlayModel : public QObject {
    Q_OBJECT
public:
    explicit ZelAdFreePlayModel(QObject *parent = nullptr) : QObject(parent) {}
    void init() {}

signals:
    void changed();
};

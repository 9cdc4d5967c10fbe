#pragma once

// The unlock-dialog model (built after PlayListModel, whose current song it follows).
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.

#include <QObject>

class DialogControlModel : public QObject {
    Q_OBJECT
public:
    explicit DialogControlModel(QObject *parent = nullptr) : QObject(parent) {}

signals:
    void changed();
};

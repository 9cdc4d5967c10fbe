#pragma once

// The left-menu and selected-page model of the home window.
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.

#include <QObject>

class HomeStateModel : public QObject {
  Q_OBJECT
 public:
  explicit HomeStateModel(QObject* parent = nullptr) : QObject(parent) {}
  void init() {}

 signals:
  void changed();
};

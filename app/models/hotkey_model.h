#pragma once

// Global hot keys and media keys (built after MusicModel, which it listens to).
// Start-up shell: constructed and initialised by Store::init in its fixed
// place; its behaviour is built by its own issue. init() returns at once.

#include <QObject>

class HotkeyModel : public QObject {
  Q_OBJECT
 public:
  explicit HotkeyModel(QObject* parent = nullptr) : QObject(parent) {}
  void init() {}

 signals:
  void changed();
};

#pragma once

// SongViewTheme: the theme colours (skin_color tokens by name) and the dark
// look of the song views (the "isDark" preference, the recommendation page
// or the full play page), redrawn on every ThemeChangeEvent. A QML
// singleton.

#include <QObject>
#include <QVariantMap>

#include "eventbus/event_bus.h"

class SongViewTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)
  Q_PROPERTY(bool darkLook READ darkLook NOTIFY changed)
  // 80 % and 50 % white in the dark look, black otherwise.
  Q_PROPERTY(QColor strong READ strong NOTIFY changed)
  Q_PROPERTY(QColor weak READ weak NOTIFY changed)
 public:
  explicit SongViewTheme(QObject* parent = nullptr);
  static bool isDarkLook();

  QVariantMap colors() const;
  bool darkLook() const { return isDarkLook(); }
  QColor strong() const;
  QColor weak() const;

 signals:
  void changed();

 private:
  Subscription m_theme;
};

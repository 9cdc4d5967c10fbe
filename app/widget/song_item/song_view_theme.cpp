/*
 * Serves the song views' colours as a QML singleton. changed fires on each ThemeChangeEvent, and
 * every getter then reads the skin tokens and the dark-look flags again.
 */
#include "widget/song_item/song_view_theme.h"

#include <QColor>

#include "config/global_config.h"
#include "eventbus/events.h"
#include "theme/skin_color.h"

SongViewTheme::SongViewTheme(QObject* parent) : QObject(parent) {
  m_theme =
      eventBus().on<ThemeChangeEvent>(this, [this](const ThemeChangeEvent&) { emit changed(); });
}

bool SongViewTheme::isDarkLook() {
  return SkinColors::dark() || GlobalConfig::isRecommendPage() || GlobalConfig::isFullPage();
}

QVariantMap SongViewTheme::colors() const {
  QVariantMap out;
  for (const QString& name : skin_color::tokenNames())
    out.insert(name, QColor::fromRgba(skin_color::token(name).value_or(0)));
  return out;
}

QColor SongViewTheme::strong() const {
  return QColor::fromRgba(isDarkLook() ? 0xCCFFFFFF : 0xCC000000);
}

QColor SongViewTheme::weak() const {
  return QColor::fromRgba(isDarkLook() ? 0x80FFFFFF : 0x80000000);
}

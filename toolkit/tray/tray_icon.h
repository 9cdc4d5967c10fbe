#pragma once

// TrayIcon: the tray facility. An icon from an image file with a menu of
// items (key, label, enabled), mouse-down events on the icon and clicks on
// the items by key.
//
// It draws through QSystemTrayIcon when the process runs a QApplication and
// the desktop has a system tray; otherwise it keeps the icon and the menu as
// state only and logs once why nothing is drawn (a window manager without a
// tray, headless runs). Either way the menu is the same object, so a click
// on an item runs the same handler.
//
// Thread rule: GUI thread only.

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace toolkit {

struct TrayMenuItem {
  QString key;
  QString label;
  bool enabled = true;
  QString type = QStringLiteral("normal");
};

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  enum class Button { left, right };

  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // Whether the icon is drawn by a system tray.
  bool isDrawn() const;
  bool hasIcon() const { return m_hasIcon; }
  QString iconPath() const { return m_iconPath; }
  const QList<TrayMenuItem>& menu() const { return m_items; }

  void setIcon(const QString& path);
  void setContextMenu(const QList<TrayMenuItem>& items);
  void popUpContextMenu();
  // Removes the icon (and its menu) from the tray.
  void destroy();

  // The entry points of the platform's events (also used by the drawn
  // icon's own signals).
  void deliverMouseDown(Button button);
  void deliverMenuItemClick(const QString& key);

 signals:
  void mouseDown(toolkit::TrayIcon::Button button);
  void menuItemClicked(const QString& key);

 private:
  void rebuildMenu();

  QList<TrayMenuItem> m_items;
  QString m_iconPath;
  bool m_hasIcon = false;
  std::unique_ptr<QSystemTrayIcon> m_tray;
  std::unique_ptr<QMenu> m_menu;
};

}  // namespace toolkit

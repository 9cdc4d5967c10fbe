#include "tray/tray_icon.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtDebug>

namespace toolkit {

namespace {
bool canDraw() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    qInfo("tray: no QApplication, the tray icon is not drawn");
    return false;
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qWarning("tray: the desktop has no system tray, the tray icon is not drawn");
    return false;
  }
  return true;
}
}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::isDrawn() const {
  return m_tray && m_tray->isVisible();
}

void TrayIcon::setIcon(const QString& path) {
  m_iconPath = path;
  m_hasIcon = true;
  if (!m_tray && canDraw()) {
    m_tray = std::make_unique<QSystemTrayIcon>();
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
              if (r == QSystemTrayIcon::Trigger)
                deliverMouseDown(Button::left);
              else if (r == QSystemTrayIcon::Context)
                deliverMouseDown(Button::right);
            });
  }
  if (m_tray) {
    m_tray->setIcon(QIcon(path));
    m_tray->show();
  }
}

void TrayIcon::setContextMenu(const QList<TrayMenuItem>& items) {
  m_items = items;
  rebuildMenu();
}

void TrayIcon::rebuildMenu() {
  if (!m_tray) return;
  m_menu = std::make_unique<QMenu>();
  for (const TrayMenuItem& item : m_items) {
    QAction* a = m_menu->addAction(item.label);
    a->setEnabled(item.enabled);
    const QString key = item.key;
    connect(a, &QAction::triggered, this, [this, key] { deliverMenuItemClick(key); });
  }
  m_tray->setContextMenu(m_menu.get());
}

void TrayIcon::popUpContextMenu() {
  if (m_tray && m_menu) m_menu->popup(m_tray->geometry().center());
}

void TrayIcon::destroy() {
  m_hasIcon = false;
  if (m_tray) {
    m_tray->hide();
    m_tray.reset();
  }
  m_menu.reset();
}

void TrayIcon::deliverMouseDown(Button button) {
  emit mouseDown(button);
}

void TrayIcon::deliverMenuItemClick(const QString& key) {
  for (const TrayMenuItem& item : m_items)
    if (item.key == key && !item.enabled) return;
  emit menuItemClicked(key);
}

}  // namespace toolkit

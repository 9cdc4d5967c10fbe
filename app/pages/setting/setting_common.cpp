/*
 * Builds select-row data and runs the option popup. show() wraps a new menu in run(), which
 * records it as the current popup and hands its ownership to the dialog host together with the
 * view. select and dismiss come from the popup's view and act only while its route is on top.
 * gCurrentMenu is a guarded pointer, so it reads null once the menu is destroyed.
 */
#include "pages/setting/setting_common.h"

#include <QPointer>
#include <QUrl>
#include <memory>

#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"

QVariantMap setting_common::selectRow(const QString& title, const QStringList& options, int index,
                                      const QStringList& badges) {
  // shown is false for an empty option list or an index outside it; for example, three options
  // with index 3 or -1 give empty content.
  const bool shown = !options.isEmpty() && index >= 0 && index < options.size();
  // Badges are cut or padded with empty strings to exactly one per option; for example, one badge
  // over three options gives [badge, "", ""].
  QStringList b = badges.mid(0, options.size());
  while (b.size() < options.size()) b << QString();
  return {{QStringLiteral("title"), title},
          {QStringLiteral("options"), options},
          {QStringLiteral("index"), index},
          {QStringLiteral("content"), shown ? options.at(index) : QString()},
          {QStringLiteral("shown"), shown},
          {QStringLiteral("badges"), b}};
}

namespace {
QPointer<SettingPopupMenu> gCurrentMenu;

QUrl popupView() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/setting/SettingPopupMenu.qml"));
}
QVariantMap popupProperties(QObject* menu) {
  return {{QStringLiteral("menu"), QVariant::fromValue(menu)}};
}
}  // namespace

SettingPopupMenu::SettingPopupMenu(QStringList options, int selected, QStringList badges,
                                   QPointF anchor, Callback onSelected)
    : m_options(std::move(options)),
      m_selected(selected),
      m_badges(std::move(badges)),
      m_anchor(anchor),
      m_onSelected(std::move(onSelected)) {
  while (m_badges.size() < m_options.size()) m_badges << QString();
}

void SettingPopupMenu::show(const QStringList& options, int selected, const QStringList& badges,
                            QPointF anchor, Callback onSelected) {
  GuardedZone::guarded(run(std::unique_ptr<SettingPopupMenu>(
      new SettingPopupMenu(options, selected, badges, anchor, std::move(onSelected)))));
}

SettingPopupMenu* SettingPopupMenu::current() {
  return gCurrentMenu;
}

QCoro::Task<> SettingPopupMenu::run(std::unique_ptr<SettingPopupMenu> menu) {
  // Set before the dialog is awaited, so current() answers this menu for as long as it is open.
  gCurrentMenu = menu.get();
  const QVariantMap properties = popupProperties(menu.get());
  // The host keeps the menu while its view fades out.
  co_await showSafeDialog(QString::fromLatin1(kRouteName), popupView(), properties,
                          DialogExit::afterView, std::move(menu));
}

void SettingPopupMenu::close() {
  if (TopRoute::name() != QLatin1String(kRouteName)) return;
  // Only the current menu clears the pointer, so closing an older menu does not lose a newer one.
  if (gCurrentMenu == this) gCurrentMenu = nullptr;
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName));
}

void SettingPopupMenu::select(int index) {
  if (TopRoute::name() != QLatin1String(kRouteName)) return;
  if (index >= 0 && index < m_options.size()) {
    m_selected = index;
    emit changed();
    // The callback may open a dialog of its own: the popup closes first.
    Callback cb = m_onSelected;
    close();
    if (cb) cb(index);
    return;
  }
  // An index outside the options closes the popup with no selection and no callback.
  close();
}

void SettingPopupMenu::dismiss() {
  close();
}

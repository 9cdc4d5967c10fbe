#pragma once

// The pieces that the settings screens share: the rules of the three row
// builders and the option popup that a select row opens.
//
// Rows (views in SettingCommonView.qml and its builders):
//   pressed  title, optional content text, the right arrow; a tap acts
//   select   title, the selected option's text as content, the drop-down
//            icon; a tap opens the option popup. With no options, or a
//            selected index outside them (-1 included), the row is an
//            empty placeholder (selectRow answers shown = false).
//   switch   "翻译歌词" with an on/off switch
//
// The popup (SettingPopupMenu.qml over this object) is a dialog route named
// "SettingPopupMenu" over the home window, shown in a fade route (it fades
// in over 300 ms, and out again once closed; the route ends at the close,
// the view goes after its fade): a panel 150 wide whose top is
// the opening row's window y - 40 and whose right edge is 40 from the
// window's right edge. A tap on an option selects it, calls the selection
// callback with its index and closes; a pointer going down outside the
// panel closes it without a callback. A popup with no options shows
// nothing. Closing acts only while the popup is the top route.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointF>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>

#include <QCoroTask>

namespace setting_common {
// {"title", "options", "index", "content", "shown", "badges"}: the data of a
// select row. badges: one icon path per option ("" for none), the
// `additional` control after the option's text.
QVariantMap selectRow(const QString& title, const QStringList& options, int index,
                      const QStringList& badges = {});
}  // namespace setting_common

class SettingPopupMenu : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList options READ options CONSTANT)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(QStringList badges READ badges CONSTANT)
  Q_PROPERTY(double anchorY READ anchorY CONSTANT)
 public:
  static constexpr const char* kRouteName = "SettingPopupMenu";
  using Callback = std::function<void(int index)>;

  // Shows the popup and returns at once. anchor: the window position of the
  // top-left corner of the row that opens it.
  static void show(const QStringList& options, int selected, const QStringList& badges,
                   QPointF anchor, Callback onSelected);
  // The popup open now (none when closed).
  static SettingPopupMenu* current();

  QStringList options() const { return m_options; }
  int selectedIndex() const { return m_selected; }
  QStringList badges() const { return m_badges; }
  double anchorY() const { return m_anchor.y(); }

  // A tap on option index; outside the options it only closes.
  Q_INVOKABLE void select(int index);
  // A pointer down outside the panel.
  Q_INVOKABLE void dismiss();

 signals:
  void changed();

 private:
  SettingPopupMenu(QStringList options, int selected, QStringList badges, QPointF anchor,
                   Callback onSelected);
  static QCoro::Task<> run(std::unique_ptr<SettingPopupMenu> menu);
  void close();

  QStringList m_options;
  int m_selected = -1;
  QStringList m_badges;
  QPointF m_anchor;
  Callback m_onSelected;
};

#pragma once

// CreatePlayListWidget: the create-playlist dialog ("创建歌单"), a dialog
// route "crate_playlist_dialog" over the home body (showSafeDialog). Its
// model holds the name typed so far (at most 20 UTF-16 code units, never
// ending inside a surrogate pair) and the private flag (always false: the
// dialog offers no switch). "确定" with a name that is not blank closes the
// dialog with true, then runs the on-create action with the name as typed;
// a blank name keeps the dialog open with the toast "歌单标题不能为空".
// "取消" closes with false; a click outside with no result. Enter does
// nothing.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <functional>

#include <QCoroTask>

#include "data/song.h"

namespace create_playlist {
inline constexpr int kMaxNameUnits = 20;
// The text as stored: its first 20 code units when it is 20 or longer, one
// fewer when the 20th is the first half of a surrogate pair.
QString cutName(const QString& text);
// Empty or only white space.
bool isBlank(const QString& name);
}  // namespace create_playlist

class CreatePlayListWidget : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name NOTIFY nameChanged)
  Q_PROPERTY(QString counter READ counter NOTIFY nameChanged)
  Q_PROPERTY(bool dimmed READ dimmed NOTIFY nameChanged)
  Q_PROPERTY(int maxLength READ maxLength CONSTANT)
 public:
  static constexpr const char* kRouteName = "crate_playlist_dialog";
  using OnCreate = std::function<QCoro::Task<>(QString name, bool isPrivate, QList<SongPtr> songs)>;
  // How the dialog ends (by default: SafeDialogHost closes the route).
  using Closer = std::function<void(const QVariant& result)>;

  CreatePlayListWidget(OnCreate onCreate, QList<SongPtr> songs, QObject* parent = nullptr);

  QString name() const { return m_name; }
  QString counter() const;
  bool dimmed() const { return create_playlist::isBlank(m_name); }
  int maxLength() const { return create_playlist::kMaxNameUnits; }
  bool isPrivate() const { return m_private; }
  const QList<SongPtr>& songs() const { return m_songs; }
  void setCloser(Closer closer) { m_close = std::move(closer); }

  // The field's text changed: stores it cut and answers what the field
  // must show.
  Q_INVOKABLE QString textEdited(const QString& text);
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void confirm();
  // A click outside the dialog.
  Q_INVOKABLE void dismiss();

  // Opens the dialog for songs after the login step; completes when it has
  // closed (at once, without a dialog, when nobody logged in).
  static QCoro::Task<> jumpToCurPage(QList<SongPtr> songs);
  // The dialog itself, after the login step.
  static QCoro::Task<> showDialog(QList<SongPtr> songs);

 signals:
  void nameChanged();

 private:
  OnCreate m_onCreate;
  QList<SongPtr> m_songs;
  QString m_name;
  bool m_private = false;
  Closer m_close;
  bool m_closed = false;
  void close(const QVariant& result);
};

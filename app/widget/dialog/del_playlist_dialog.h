#pragma once

// DelPlaylistDialog: the delete-list dialog ("删除歌单"), a dialog route
// "delPlayList_dialog" over the home body. "确定" asks the service to delete
// the list (MyPlayListUtil::delUserCreatePlaylistConfirm) with the dialog
// still open, closes it with the answer and, only when the list was
// deleted, fires DelPlaylistEvent with it. "取消" and a click outside close
// it without a result; nothing is deleted.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <functional>

#include <QCoroTask>

#include "data/song_list.h"

class DelPlaylistDialog : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString message READ message CONSTANT)
  Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
  Q_PROPERTY(QString confirmText READ confirmText CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
 public:
  static constexpr const char* kRouteName = "delPlayList_dialog";
  using DeleteStep = std::function<QCoro::Task<bool>(QList<SongListPtr> lists)>;
  using Closer = std::function<void(const QVariant& result)>;

  // The delete step is MyPlayListUtil's unless one is given.
  explicit DelPlaylistDialog(SongListPtr info, DeleteStep step = {}, QObject* parent = nullptr);

  QString title() const { return QString::fromUtf8("删除歌单"); }
  QString message() const { return QString::fromUtf8("删除的歌单不可恢复"); }
  QString cancelText() const { return QString::fromUtf8("取消"); }
  QString confirmText() const { return QString::fromUtf8("确定"); }
  bool busy() const { return m_busy; }
  void setCloser(Closer closer) { m_close = std::move(closer); }

  Q_INVOKABLE void cancel();
  Q_INVOKABLE void confirm();
  // The confirm step itself (awaitable by tests).
  QCoro::Task<> onConfirm();

  // Shows the dialog for info; answers the dialog's result when it closes.
  static QCoro::Task<QVariant> jumpToCurPage(SongListPtr info);

 signals:
  void busyChanged();

 private:
  void close(const QVariant& result);
  SongListPtr m_info;
  DeleteStep m_step;
  Closer m_close;
  bool m_busy = false;
  bool m_closed = false;
};

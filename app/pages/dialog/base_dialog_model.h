#pragma once

// BaseDialogModel: the state and rules of one dialog shown in the modal frame
// CommonModelDialog (CommonModelDialog.qml). A subclass names its body view
// (bodySource, a QML file that receives the model as its `model` property),
// loads its data in doRequest and reports through changed().
//
// Life: the caller creates the model and hands it to CommonModelDialog::show,
// which owns it from then on: initState() once when the dialog opens,
// dispose4Model() once when it closes, then the model is deleted. A model is
// shown once.
//
// Closing: pop(isBtn, v) closes the dialog with the result v (isBtn false:
// the dialog's route is removed and the result is none). The frame's close
// button, backdrop and back action close it with "closeBtn", "other" and
// "Back".
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "models/loader_state.h"

class BaseDialogModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString routeName READ routeName CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // "loading", "succeed", "noData" or "failed".
  Q_PROPERTY(QString loaderState READ loaderStateName NOTIFY changed)
  Q_PROPERTY(QUrl bodySource READ bodySource CONSTANT)
  Q_PROPERTY(QUrl otherSource READ otherSource CONSTANT)
  Q_PROPERTY(bool isDark READ isDark NOTIFY changed)
 public:
  static constexpr const char* kDefaultRouteName = "dialog_common_model_dialog";

  explicit BaseDialogModel(QString routeName = QString::fromLatin1(kDefaultRouteName),
                           QObject* parent = nullptr);
  ~BaseDialogModel() override;

  QString routeName() const { return m_routeName; }
  QString title() const { return m_title; }
  void setTitle(const QString& title);

  LoaderState loaderState() const { return m_loaderState; }
  QString loaderStateName() const;
  // Stores the state and notifies (also when it is unchanged: the loader
  // views redraw).
  void setLoaderState(LoaderState state);

  // The body view; the extra layer above it (none by default).
  virtual QUrl bodySource() const = 0;
  virtual QUrl otherSource() const { return {}; }
  bool isDark() const;

  // Called by the frame when the dialog opens: loading state, then
  // doRequest(true).
  virtual void initState();
  // Loads the dialog's data; the error view's retry calls it as an initial
  // request.
  Q_INVOKABLE virtual void doRequest(bool initRequest = true);
  // Called by the frame when the dialog closed.
  virtual void dispose4Model();

  // Closes the shown dialog with v (isBtn false: no result). Does nothing
  // when the dialog is not shown.
  Q_INVOKABLE void pop(bool isBtn = true, const QVariant& v = QVariant());
  // The close button of the body (closeWidget): pop with "closeBtn".
  Q_INVOKABLE void closeWidgetClicked();
  // The frame's own results: a click outside the body ("other") and the
  // back action ("Back").
  Q_INVOKABLE void backdropClicked();
  Q_INVOKABLE void backPressed();

  bool isShown() const { return m_shown; }

 Q_SIGNALS:
  void changed();

 private:
  friend class CommonModelDialog;
  QString m_routeName;
  QString m_title;
  LoaderState m_loaderState = LoaderState::Loading;
  bool m_shown = false;
};

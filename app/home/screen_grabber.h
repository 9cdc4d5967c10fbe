#pragma once

// ScreenGrabber: renders the main window's screens into PNG files, for
// tools/screens.sh. It does nothing unless the environment asks for it:
//
//   LIRRA_SCREENS_DIR   folder the pictures go to (created when missing)
//   LIRRA_SCREENS       the screens, "name=action[,action...];name2=...";
//                       each screen runs its actions in order, waits for the
//                       window to settle and writes <name>.png
//   LIRRA_SCREENS_SETTLE_MS  the settle time after the actions (default
//                       2500; the first screen also waits that long after
//                       the window's first frame)
//
// Actions (more can be registered with registerAction by the code that
// builds a screen):
//   tab:<route>     selects the left-menu entry of that route name
//   page:<route>    pushes that route on the content navigator
//   back            the route history's back
//   home:<0|1>      home content or full play page
//   theme:dark|light
//   size:<w>x<h>    resizes the window
//   maximize        maximises the window
//   toast:<text>    shows a toast
//   pointer:<name>  moves the pointer over the visible item of that name
//   deskLyric       shows the desktop-lyric window; the picture is of it
//   deskLyricClose  hides the desktop-lyric window
// An action registered with registerAsyncAction (discScroll) finishes when
// what it waits for has happened; the next action waits for it.
// After the last screen the program runs its exit sequence. An unknown
// action or a picture that cannot be written is logged and ends the run with
// exit status 3.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

class QQuickWindow;

class ScreenGrabber : public QObject {
  Q_OBJECT
 public:
  static ScreenGrabber* instance();
  using Action = std::function<bool(const QString& argument)>;
  static void registerAction(const QString& name, Action action);
  // An action that finishes later: it calls done (once) with its result;
  // the screen's next action and its picture wait for that.
  using Done = std::function<void(bool ok)>;
  using AsyncAction = std::function<void(const QString& argument, Done done)>;
  static void registerAsyncAction(const QString& name, AsyncAction action);

  struct Screen {
    QString name;
    QStringList actions;
  };
  // Parses LIRRA_SCREENS' syntax; an entry without "=" has no actions.
  static QList<Screen> parse(const QString& spec);

  bool enabled() const { return !m_dir.isEmpty(); }
  // Starts after the window's first frame when enabled.
  void start(QQuickWindow* window);

 private:
  ScreenGrabber();
  void runNext();
  void runAction(const Screen& screen, int index);
  void grab(const Screen& screen);
  void finish(int status);

  QPointer<QQuickWindow> m_window;
  QString m_dir;
  QList<Screen> m_screens;
  int m_next = 0;
  int m_settleMs = 2500;
  bool m_started = false;
  bool m_failed = false;
};

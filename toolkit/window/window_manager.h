#pragma once

// WindowManager: the window-manager facility of one top-level window. It
// reports the window's events by name to its listeners and runs the window
// operations the home window needs.
//
// Event names: "close" (only while close is prevented; the window stays),
// "focus", "blur", "maximize", "unmaximize", "minimize", "restore",
// "resize", "move", "enter-full-screen", "leave-full-screen".
//
// Thread rule: GUI thread only.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWindow>

namespace toolkit {

class WindowManager : public QObject {
  Q_OBJECT
 public:
  explicit WindowManager(QWindow* window, QObject* parent = nullptr);
  ~WindowManager() override;

  QWindow* window() const { return m_window.data(); }

  // While set, the close button delivers "close" and leaves the window.
  void setPreventClose(bool prevent) { m_preventClose = prevent; }
  bool isPreventClose() const { return m_preventClose; }

  // Restores a minimised window, shows and activates it.
  void show();
  void hide();
  bool isVisible() const;
  bool isFullScreen() const;
  void setFullScreen(bool on);
  bool isMaximized() const;
  void maximize();
  void unmaximize();
  bool isMinimized() const;
  void minimize();
  QSize size() const;
  // Starts a system move of the window (the press that began it must still
  // be down).
  bool startDragging();
  // Closes the window for good, close prevention or not.
  void destroy();

 signals:
  void windowEvent(const QString& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> m_window;
  bool m_preventClose = false;
  bool m_destroying = false;
  Qt::WindowStates m_lastStates;
};

}  // namespace toolkit

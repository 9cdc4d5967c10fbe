#pragma once

// DisableAcrylic: a marker placed around part of the view tree, carrying the
// sub-menu flag of the menu item above it down to what it wraps. of() gives
// the nearest enclosing marker of a view, or null; a marker whose flag
// changes announces it (changed), so the views that asked can redraw.

#include <QQuickItem>

class DisableAcrylic : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(bool subMenu READ subMenu WRITE setSubMenu NOTIFY changed)
 public:
  explicit DisableAcrylic(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  bool subMenu() const { return m_subMenu; }
  void setSubMenu(bool subMenu);

  // The nearest marker at or above the view, or null.
  static DisableAcrylic* of(const QQuickItem* view);

 signals:
  void changed();

 private:
  bool m_subMenu = false;
};

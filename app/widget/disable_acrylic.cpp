#include "widget/disable_acrylic.h"

void DisableAcrylic::setSubMenu(bool subMenu) {
  if (subMenu == m_subMenu) return;
  m_subMenu = subMenu;
  emit changed();
}

DisableAcrylic* DisableAcrylic::of(const QQuickItem* view) {
  for (QQuickItem* item = view ? view->parentItem() : nullptr; item; item = item->parentItem())
    if (auto* marker = qobject_cast<DisableAcrylic*>(item)) return marker;
  return nullptr;
}

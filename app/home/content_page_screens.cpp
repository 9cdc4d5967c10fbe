/*
 * Registers screen actions that open list and artist pages through the inner router and set the
 * tab or card hover state of pages already shown. Items are found by objectName in any visible
 * Quick window: an invisible match is passed over, but the items beneath it are still searched.
 * The card actions reach the grid's model through the item's "cards" property, and every action
 * reports false when its target is missing.
 */
#include "home/content_page_screens.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include "home/screen_grabber.h"
#include "pages/common/sliver_grid_mixin.h"
#include "route/page_routers.h"

namespace {

QQuickItem* findContentItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  // An invisible item does not match, yet its children are still searched.
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findContentItem(child, name)) return hit;
  return nullptr;
}

QQuickItem* inContentWindow(const QString& name) {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isVisible())
      if (QQuickItem* hit = findContentItem(q->contentItem(), name)) return hit;
  return nullptr;
}

CardGridModel* shownGrid() {
  QQuickItem* grid = inContentWindow(QStringLiteral("cardGrid"));
  return grid ? grid->property("cards").value<CardGridModel*>() : nullptr;
}

}  // namespace

void installContentPageScreenActions() {
  ScreenGrabber::registerAction(QStringLiteral("list"), [](const QString& arg) {
    // For "detailPlaylistPage:42:3" the route is detailPlaylistPage, the id 42 and the sourceType
    // 3; fewer than two parts or an id that is not a number fails the action.
    const QStringList parts = arg.split(':');
    if (parts.size() < 2) return false;
    bool ok = false;
    const qint64 id = parts[1].toLongLong(&ok);
    if (!ok) return false;
    // The list carries only the id and an empty name.
    auto list = std::make_shared<SongList>(id, QString());
    if (parts.size() > 2) list->sourceType = parts[2].toInt();
    // The album route always gets sourceType 6, overriding any third part.
    if (parts[0] == QLatin1String("detailAlbumPage")) list->sourceType = 6;
    RouteArgs args;
    args.songList = list;
    return pushInnerNamed(parts[0], args);
  });
  ScreenGrabber::registerAction(QStringLiteral("artist"), [](const QString& arg) {
    bool ok = false;
    const qint64 id = arg.toLongLong(&ok);
    if (!ok) return false;
    RouteArgs args;
    args.artist = ArtistPageParam{id, QStringLiteral("截图"), QString()};
    return pushInnerNamed(QStringLiteral("detailArtistPage"), args);
  });
  ScreenGrabber::registerAction(QStringLiteral("pageTab"), [](const QString& arg) {
    // The artist page is tried before the user home page; the first one shown decides, and its
    // "pageModel" child must accept selectTab(int), otherwise invokeMethod returns false.
    for (const char* name : {"detailArtistPage", "myHomePage"})
      if (QQuickItem* page = inContentWindow(QString::fromLatin1(name))) {
        QObject* model = page->findChild<QObject*>(QStringLiteral("pageModel"));
        return model && QMetaObject::invokeMethod(model, "selectTab", Q_ARG(int, arg.toInt()));
      }
    return false;
  });
  ScreenGrabber::registerAction(QStringLiteral("cardHover"), [](const QString& arg) {
    CardGridModel* grid = shownGrid();
    if (!grid) return false;
    grid->setHoveredIndex(arg.toInt());
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("cardPlayHover"), [](const QString&) {
    CardGridModel* grid = shownGrid();
    if (!grid) return false;
    grid->setPlayButtonHover(true);
    return true;
  });
}

#pragma once

// DiscMainPageModel: the discover page (route "discoverPage", the left
// menu's "发现"): the service's module index ("service/home/index", signed)
// as a column of blocks, one DiscBlockModel per ranking, AI-list or playlist
// module, in the index's order. A block below one that still waits for its
// first answer waits to draw (holdBlocksBelowPending): the blocks appear top
// down in their final order, and none moves a block already drawn.
//
// The loader is Loading until the index answers: Succeed with code "200"
// (also with no block at all), Failed on a missing answer, another code or
// an index that cannot be read; the error view's retry asks again. The
// back-to-top button shows while the page is scrolled more than 120 pixels.
//
// Thread rule: App thread only.

#include <QObject>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include "models/playlist/recommend_mod_model.h"
#include "pages/disc/disc_block_model.h"
#include "pages/disc/disc_context.h"
#include "theme/theme_state.h"
#include "widget/loader.h"

class DiscMainPageModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(QString pSrc READ pSrc CONSTANT)
  // The blocks (DiscBlockModel) in the index's order.
  Q_PROPERTY(QVariantList blocks READ blockObjects NOTIFY blocksChanged)
  Q_PROPERTY(bool hasSpacer READ hasSpacer NOTIFY blocksChanged)
  Q_PROPERTY(bool showUpToTop READ showUpToTop NOTIFY upToTopChanged)
 public:
  DiscMainPageModel(DiscContext context, QObject* parent = nullptr);
  explicit DiscMainPageModel(QObject* parent = nullptr);
  ~DiscMainPageModel() override;

  ViewLoaderState* loaderState() { return &m_loader; }
  QString pSrc() const { return QStringLiteral("导航->发现页"); }
  const QList<DiscBlockModel*>& blocks() const { return m_blocks; }
  QVariantList blockObjects() const;
  bool hasSpacer() const { return !m_blocks.isEmpty(); }
  bool showUpToTop() const { return m_showUpToTop; }
  RecommendModModel* recommendModModel() { return &m_mods; }
  bool requesting() const { return m_requesting; }

  // The page's scroll offset changed.
  Q_INVOKABLE void setScrollOffset(double y);
  Q_INVOKABLE void retry();

  QCoro::Task<> doRequest(bool initRequest = true);

 signals:
  void blocksChanged();
  void upToTopChanged();

 protected:
  void onPageChanged() override;

 private:
  QCoro::Task<> getBlockData();
  void clearBlocks();
  void holdBlocksBelowPending();
  void refreshUpToTopBtn();

  DiscContext m_ctx;
  ViewLoaderState m_loader;
  RecommendModModel m_mods;
  QList<DiscBlockModel*> m_blocks;
  bool m_requesting = false;
  bool m_showUpToTop = false;
  double m_scrollY = 0;
};

#include "pages/disc/disc_main_page_model.h"

#include <QPointer>

#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playlist/catalogue_request.h"

namespace {
CatalogueRequest discIndexRequest() {
  return makeCatalogueRequest(QStringLiteral("service/home/index"), {}, true);
}
}  // namespace

DiscMainPageModel::DiscMainPageModel(DiscContext context, QObject* parent)
    : ThemeState(parent), m_ctx(std::move(context)) {
  initState(nullptr, m_ctx.history);
  GuardedZone::guarded(doRequest());
}

DiscMainPageModel::DiscMainPageModel(QObject* parent)
    : DiscMainPageModel(DiscContext::app(), parent) {}

DiscMainPageModel::~DiscMainPageModel() {
  dispose();
}

QVariantList DiscMainPageModel::blockObjects() const {
  QVariantList out;
  for (DiscBlockModel* b : m_blocks) out.append(QVariant::fromValue(static_cast<QObject*>(b)));
  return out;
}

void DiscMainPageModel::clearBlocks() {
  const QList<DiscBlockModel*> gone = m_blocks;
  m_blocks.clear();
  emit blocksChanged();
  for (DiscBlockModel* b : gone) b->deleteLater();
}

void DiscMainPageModel::retry() {
  GuardedZone::guarded(doRequest());
}

QCoro::Task<> DiscMainPageModel::doRequest(bool initRequest) {
  if (!initRequest) co_return;
  clearBlocks();
  m_loader.set(LoaderState::Loading);
  co_await getBlockData();
}

QCoro::Task<> DiscMainPageModel::getBlockData() {
  QPointer<DiscMainPageModel> self(this);
  m_requesting = true;
  try {
    const std::optional<CatalogueReply> reply = co_await CatalogueService::get(discIndexRequest());
    if (!self) co_return;
    m_requesting = false;
    if (!reply) throw std::runtime_error("no answer");
    if (!reply->isSuccess()) throw std::runtime_error("result.code not 200");
    if (!reply->dataValue()) throw JsonReader::Error("data", "missing");
    m_mods.setBlockData(ModIndexData::fromJson(*reply->dataValue()));
    QList<DiscBlockModel*> made;
    for (const ModInfo& mod : m_mods.blockData()->moduleList.value_or(QList<ModInfo>{})) {
      if (mod.type != ModType::ranking && mod.type != ModType::aiSongList &&
          mod.type != ModType::songList)
        continue;
      made.append(new DiscBlockModel(mod, m_ctx, this));
    }
    m_blocks = made;
    for (DiscBlockModel* b : made)
      connect(b, &DiscBlockModel::pendingChanged, this, &DiscMainPageModel::holdBlocksBelowPending);
    for (DiscBlockModel* b : made) b->start();
    holdBlocksBelowPending();
    m_loader.set(LoaderState::Succeed);
    LRLog::logInfo(QStringLiteral("discovery"), QStringLiteral("发现页"), QString());
    emit blocksChanged();
  } catch (const std::exception& e) {
    if (!self) co_return;
    m_requesting = false;
    LRLog::logError(QStringLiteral("discovery"), QStringLiteral("发现页"),
                    QStringLiteral("err:") + QString::fromUtf8(e.what()));
    if (m_loader.state() == ViewLoaderState::Loading && !m_requesting)
      m_loader.set(LoaderState::Failed);
  }
}

void DiscMainPageModel::holdBlocksBelowPending() {
  bool above = false;
  for (DiscBlockModel* b : m_blocks) {
    b->setHeldByAbove(above);
    above = above || b->pending();
  }
}

void DiscMainPageModel::setScrollOffset(double y) {
  m_scrollY = y;
  refreshUpToTopBtn();
}

void DiscMainPageModel::refreshUpToTopBtn() {
  const bool show = m_scrollY > 120;
  if (show == m_showUpToTop) return;
  m_showUpToTop = show;
  emit upToTopChanged();
}

void DiscMainPageModel::onPageChanged() {
  if (m_ctx.curPageName && m_ctx.curPageName() == QLatin1String("discoverPage") &&
      !(m_ctx.menuIndex && m_ctx.menuIndex() == 1)) {
    refreshUpToTopBtn();
    emit upToTopChanged();
  }
}

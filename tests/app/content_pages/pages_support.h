#pragma once

// Shared parts of the content page tests: the service environment with the
// catalogue requester of the App's service client, the fake's catalogue
// controls, and a page context that records what the pages ask of the
// player, the loading dialog and the router.

#include <QList>
#include <QPair>
#include <QString>

#include "models/playlist/catalogue_http.h"
#include "pages/disc/disc_context.h"
#include "route/route_control_manager.h"
#include "service_env.h"

namespace pagestest {

using svc::json;

class PagesTest : public svc::ServiceTest {
 protected:
  void SetUp() override {
    svc::ServiceTest::SetUp();
    svc::setState({{"catalogue", nullptr},
                   {"catalogue_patch", nullptr},
                   {"catalogue_errors", nullptr},
                   {"envelopes", json::object()},
                   {"search_repeat", nullptr}});
    CatalogueService::setRequester(serviceClientCatalogueRequester());
  }
  void TearDown() override {
    CatalogueService::setRequester({});
    svc::ServiceTest::TearDown();
  }
  static size_t asked(const std::string& apiPath) { return svc::apiRequests(apiPath).size(); }
};

// What the pages did outside themselves.
struct Recorder {
  RouteControlManager history;
  QString page = QStringLiteral("discoverPage");
  int menuIndex = 1;
  QList<QPair<SongListPtr, int>> plays;
  int loadingShown = 0;
  int loadingClosed = 0;
  QList<QPair<QString, RouteArgs>> pushes;

  DiscContext context() {
    DiscContext c;
    c.history = &history;
    c.curPageName = [this] { return page; };
    c.menuIndex = [this] { return menuIndex; };
    c.play = [this](SongListPtr l, int pos) { plays.append({l, pos}); };
    c.underLoading = [this](CatalogueRequest r) -> QCoro::Task<std::optional<CatalogueReply>> {
      ++loadingShown;
      std::optional<CatalogueReply> reply;
      try {
        reply = co_await CatalogueService::get(std::move(r));
      } catch (...) {
        ++loadingClosed;
        throw;
      }
      ++loadingClosed;
      co_return reply;
    };
    c.push = [this](const QString& r, const RouteArgs& a) { pushes.append({r, a}); };
    return c;
  }
};

}  // namespace pagestest

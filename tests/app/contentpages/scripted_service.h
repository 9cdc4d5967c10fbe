#pragma once

// A music service scripted in the process for the page models: each API
// path (":id" patterns allowed) answers through a handler from the request's
// query; every request is recorded. A handler may answer nothing (no usable
// answer: the network failed or the HTTP status was not 200), or hold its
// answer until release() (a request still on the way).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

#include "models/playlist/catalogue_request.h"

namespace contenttest {

using Json = JsonReader::Json;
using Query = QMap<QString, QString>;
using Handler = std::function<std::optional<CatalogueReply>(const Query&)>;

// An envelope with code "200" and this data.
CatalogueReply ok(const Json& data);
// An envelope with another code and no data.
CatalogueReply refused(const QString& code = QStringLiteral("500"));

// Songs with ids from, from + 1, ... as the service sends them.
Json songsJson(int from, int count);

struct Request {
  QString path;
  Query query;
};

class ScriptedService {
 public:
  ScriptedService();
  ~ScriptedService();

  void on(const QString& pattern, Handler handler);
  // A paged playlist "service/playlist/<id>/musicList" of total songs.
  void playlist(qint64 id, int total, int firstSongId = 1);
  // Requests to pattern (those whose query passes `which`, all without
  // one) wait until release().
  void hold(const QString& pattern, std::function<bool(const Query&)> which = {}) {
    m_held = pattern;
    m_holdWhich = std::move(which);
  }
  void release();
  int pending() const { return int(m_waiting.size()); }

  QList<Request> requests(const QString& pattern) const;
  // The "pn" of every request to the pattern.
  QStringList pages(const QString& pattern) const;
  void clearRequests() { m_requests.clear(); }

 private:
  QCoro::Task<std::optional<CatalogueReply>> answer(CatalogueRequest request);
  static bool matches(const QString& pattern, const QString& path);

  QList<QPair<QString, Handler>> m_handlers;
  QList<Request> m_requests;
  QString m_held;
  std::function<bool(const Query&)> m_holdWhich;
  QList<std::function<void()>> m_waiting;
};

// Runs the loop until pred holds (events, not time); false after 5 s.
bool spinUntil(const std::function<bool()>& pred);
// Lets queued calls and bus deliveries run.
void drain();

}  // namespace contenttest

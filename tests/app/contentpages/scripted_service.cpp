/*
 * Serves the app's catalogue requests inside the test process. The constructor installs answer()
 * as CatalogueService's requester, and the destructor removes it again. answer() records each
 * request, then waits on a single-shot zero timer, so the reply always comes on a later loop turn.
 * A held request's timer is started only when release() runs. After the wait, the first matching
 * handler answers; the most recently registered comes first, and with no match the reply is a
 * "404" envelope. spinUntil and drain let tests run the Qt loop while the tasks progress.
 */
#include "scripted_service.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace contenttest {

// A success envelope: code "200", msg "success", with the given data.
CatalogueReply ok(const Json& data) {
  CatalogueReply r;
  r.code = QStringLiteral("200");
  r.msg = QStringLiteral("success");
  r.data = data;
  return r;
}

// An error envelope with msg "busy" and no data.
CatalogueReply refused(const QString& code) {
  CatalogueReply r;
  r.code = code;
  r.msg = QStringLiteral("busy");
  return r;
}

// One song of the service's form (a song of the demo catalogue).
const char* const kSongTemplate =
    R"({"id": 1001, "name": "晴天", "albumId": 501, "album": "晴天以后", "albumPic": "https://img.lirra.test/album/501.jpg", "albumPic120": "https://img.lirra.test/album/501_120.jpg", "artist": "林一川", "artistId": 301, "artistPic": "https://img.lirra.test/artist/301.jpg", "artists": [{"id": 301, "name": "林一川", "pic": "https://img.lirra.test/artist/301.jpg"}], "duration": 180, "releaseDate": "2019-07-31", "isMv": 1, "vid": 9000, "audios": [{"bitrate": "128", "format": "mp3", "level": "h", "size": "3.2M"}, {"bitrate": "320", "format": "mp3", "level": "p", "size": "8.1M"}, {"bitrate": "2000", "format": "flac", "level": "ff", "size": "28M"}], "payInfo": {"play": "0000", "download": "0000", "cannotDownload": 0, "feeType": {"vip": "0", "song": "0", "album": "0", "bookvip": "0", "lirraAlbum": "0"}}, "mvduration": 200, "online": 1, "vidIsshow": 1, "isShowType": 0, "videoType": 0, "videoFmtCodes": "MP4", "musicRid": "MUSIC_1001", "songName": "晴天", "isOriginal": 0, "isNew": 0, "lirraPayAlbum": 0, "lirraPayAlbumOffline": 0, "isPay": 0, "preOnline": false, "mvInfo": {"coverUrl": "https://img.lirra.test/mv/1001.jpg", "mid": 9000}, "favorite": 0, "src": "catalogue", "mediaBasicInfo": {"gain": -6.5, "peak": 1, "lra": 7.2}})";

// The template is parsed once and copied for each song. Only id, name, songName and albumPic
// change, so songsJson(1001, 2) gives ids 1001 and 1002, named "song 1001" and "song 1002".
Json songsJson(int from, int count) {
  static const Json templ = Json::parse(kSongTemplate);
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    Json s = templ;
    s["id"] = from + i;
    s["name"] = "song " + std::to_string(from + i);
    s["songName"] = s["name"];
    s["albumPic"] = "https://img.lirra.test/album/" + std::to_string(from + i) + ".jpg";
    list.push_back(s);
  }
  return list;
}

ScriptedService::ScriptedService() {
  CatalogueService::setRequester(
      [this](CatalogueRequest request) { return answer(std::move(request)); });
}

// Removes the requester so later catalogue calls do not reach this destroyed object.
ScriptedService::~ScriptedService() {
  CatalogueService::setRequester({});
}

void ScriptedService::on(const QString& pattern, Handler handler) {
  // Prepended so that, when two patterns match, the later registration is found first by the scan
  // in answer().
  m_handlers.prepend({pattern, std::move(handler)});
}

// Pages are 1-based. With total 450 and rn 100, pn 5 starts at 400 and returns min(100, 50) = 50
// songs. pn 6 starts at 500, so n is max(0, -50) = 0 and the list is empty.
void ScriptedService::playlist(qint64 id, int total, int firstSongId) {
  on(QStringLiteral("service/playlist/%1/musicList").arg(id), [=](const Query& q) {
    const int pn = q.value("pn").toInt();
    const int rn = q.value("rn").toInt();
    const int start = (pn - 1) * rn;
    const int n = std::max(0, std::min(rn, total - start));
    Json data = Json::object();
    data["pageNum"] = pn;
    data["total"] = total;
    data["list"] = songsJson(firstSongId + start, n);
    return ok(data);
  });
}

void ScriptedService::release() {
  // The waiting list is moved out before any waiter runs, and the hold is cleared, so one release
  // ends the hold and later requests are answered without waiting.
  auto waiting = std::move(m_waiting);
  m_waiting.clear();
  m_held.clear();
  m_holdWhich = {};
  for (auto& w : waiting) w();
}

// Segments are compared one by one and ":" segments match anything.
// "service/playlist/:id/musicList" matches ".../900/musicList" but not "service/playlist/info/31",
// whose last segment differs.
bool ScriptedService::matches(const QString& pattern, const QString& path) {
  const QStringList p = pattern.split('/');
  const QStringList s = path.split('/');
  if (p.size() != s.size()) return false;
  for (int i = 0; i < p.size(); ++i)
    if (!p[i].startsWith(':') && p[i] != s[i]) return false;
  return true;
}

QList<Request> ScriptedService::requests(const QString& pattern) const {
  QList<Request> out;
  for (const Request& r : m_requests)
    if (matches(pattern, r.path)) out.append(r);
  return out;
}

// An empty string for a request that had no "pn".
QStringList ScriptedService::pages(const QString& pattern) const {
  QStringList out;
  for (const Request& r : requests(pattern)) out.append(r.query.value("pn"));
  return out;
}

QCoro::Task<std::optional<CatalogueReply>> ScriptedService::answer(CatalogueRequest request) {
  Request rec;
  rec.path = request.path;
  for (const auto& [k, v] : request.query) rec.query.insert(k, v);
  // Recorded before any wait, so requests() and pages() also count requests still held.
  m_requests.append(rec);
  // Answers come on a later loop turn, as network answers do.
  // The timer outlives this frame: the frame may end inside its signal.
  QPointer<QTimer> gate = new QTimer;
  gate->setSingleShot(true);
  // Held only while a hold pattern is set, the path matches it, and the query passes the filter
  // (or no filter was given).
  const bool held = !m_held.isEmpty() && matches(m_held, request.path) &&
                    (!m_holdWhich || m_holdWhich(rec.query));
  if (held)
    m_waiting.append([gate] {
      // The QPointer lets a waiter whose timer is already gone do nothing.
      if (gate) gate->start(0);
    });
  else
    gate->start(0);
  co_await qCoro(gate.data(), &QTimer::timeout);
  if (gate) gate->deleteLater();
  // The first matching handler answers, and may return no usable answer.
  for (const auto& [pattern, handler] : m_handlers)
    if (matches(pattern, rec.path)) co_return handler(rec.query);
  co_return refused(QStringLiteral("404"));
}

// Bounded by 5 s of real time; events are processed in slices of up to 5 ms.
bool spinUntil(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return pred();
}

void drain() {
  // A fixed ten rounds of queued events, so a chain of more queued steps than that may not finish
  // within one drain().
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace contenttest

/*
 * Builds a PlayListModel for tests and records everything it hands outward. Plays go through a
 * hook that makes the list current at the position, stops are counted, and song changes, list
 * modifications and deletions are collected by observers. SetUp installs a fetcher that records
 * ids, resets the music-service fake to pages of ten, clears the account-change flag, and only
 * then builds the model. TearDown drains pending events before destroying the model and removing
 * the fetcher. pageRequests and param read back the recommendList queries the fake received.
 */
#pragma once

// A PlayListModel as the App builds it, with a recording player in place of
// MusicModel (play makes the list current at the position, as the play road
// does) and a recording song-information fetcher, over the music-service fake.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QUrlQuery>
#include <deque>
#include <memory>
#include <vector>

#include "data/song_list.h"
#include "models/playback/play_list_model.h"
#include "models/playback/recommend_playlist.h"
#include "models/user_model.h"
#include "playback_env.h"
#include "utils/sp_util.h"

namespace queue_test {

using playback_test::json;

// Shared by every case through a function-local static. SetUp clears it so that each case sees
// only its own fetches.
inline std::vector<qint64>& fetchedSongs() {
  static std::vector<qint64> ids;
  return ids;
}

// Marks the song's information as fetched with code 200. The account-change test relies on this to
// see the code reset to 0.
inline QCoro::Task<> recordFetch(SongPtr song) {
  fetchedSongs().push_back(song->id);
  song->baseInfoCode = 200;
  co_return;
}

inline SongPtr song(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  return s;
}

// A user list (id 7) of songs 1 ... n playing at pos.
inline SongListPtr makeList(int n, int pos) {
  auto list = std::make_shared<SongList>(7, QStringLiteral("list"));
  for (int i = 1; i <= n; ++i) list->songs->append(song(i));
  list->playPos = pos;
  return list;
}

// Ids in list order, so orders can be compared as plain numbers.
inline QList<qint64> ids(const SongList& list) {
  QList<qint64> out;
  for (const auto& s : *list.songs) out.append(s->id);
  return out;
}

// Draws from a script of numbers, then 0.
inline RandomGenerator scripted(std::deque<int> draws) {
  // The deque sits behind a shared_ptr so that copies of the generator draw from one script. The
  // range argument is ignored.
  auto q = std::make_shared<std::deque<int>>(std::move(draws));
  return RandomGenerator([q](int) {
    if (q->empty()) return 0;
    const int r = q->front();
    q->pop_front();
    return r;
  });
}

struct Play {
  SongListPtr list;
  int pos;
};

struct SongChange {
  SongListPtr list;
  int pos;
  bool playChanged;
  QVariantMap moreArgs;
};

// Takes a pointer so it can be bound to the fixture's counter, which outlives the hook.
inline QCoro::Task<> countStop(int* stops) {
  ++*stops;
  co_return;
}

class QueueTest : public playback_test::PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    fetchedSongs().clear();
    // Installed before the model exists, so every fetch the model starts is recorded.
    SongList::setDefaultSongFetcher(recordFetch);
    // Pages of ten catalogue songs, counted afresh.
    playback_test::setState({{"recommend_requests", json::array()},
                             {"recommend_pages", nullptr},
                             {"recommend_envelope", nullptr},
                             {"recommend_page_size", 10}});
    // A login then counts as no account change unless a case sets the flag itself.
    playback_test::syncAwait(SpUtil::setBool(QStringLiteral("userchg"), false));
    // The default RandomGenerator is used here. Cases that need a fixed shuffle call makeModel
    // again with a scripted one.
    makeModel(RandomGenerator());
  }

  void TearDown() override {
    // Let queued work of this case run out before the model goes.
    QDeadlineTimer drain(100);
    while (!drain.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    model.reset();
    SongList::setDefaultSongFetcher({});
    PlaybackTest::TearDown();
  }

  // Replaces any earlier model. The observers and hooks are registered on the new one, and the
  // counters are not reset.
  void makeModel(RandomGenerator random) {
    model = std::make_unique<PlayListModel>(nullptr, std::move(random));
    model->init(&user);
    PlayQueue::PlayerHooks hooks;
    hooks.stop = std::bind(countStop, &stops);
    // As on the real play path, the list is made current first and then its playPos is set. The
    // model is not told of a song change here.
    hooks.play = [this](const SongListPtr& list, int pos) {
      plays.push_back({list, pos});
      model->setCurrentList(list);
      list->playPos = pos;
    };
    model->setPlayerHooks(std::move(hooks));
    model->addSongChangeObserver(
        [this](const SongListPtr& l, int pos, bool playChanged, const QVariantMap& more) {
          songChanges.push_back({l, pos, playChanged, more});
        });
    model->addListModifyObserver([this](const SongListPtr& l) { listModified.push_back(l); });
    model->addSongsDeletedObserver([this](const SongListPtr& l, const QList<SongPtr>& songs) {
      deleted.push_back({l, songs});
    });
    QObject::connect(model.get(), &PlayListModel::changed, [this] { ++changedCount; });
  }

  RecommendPlaylist& stream() { return RecommendPlaylist::getInstance(); }

  // The recommendList requests the fake received, as decoded query pairs.
  static std::vector<QList<QPair<QString, QString>>> pageRequests() {
    std::vector<QList<QPair<QString, QString>>> out;
    for (const json& r : playback_test::requests("service/music/recommendList")) {
      const QString target = QString::fromStdString(r.value("target", std::string()));
      QUrlQuery q(target.mid(target.indexOf(QLatin1Char('?')) + 1));
      out.push_back(q.queryItems(QUrl::FullyDecoded));
    }
    return out;
  }

  // The first pair with the key wins. A missing key yields the marker "<absent>", so tests can
  // assert that a parameter is absent.
  static QString param(const QList<QPair<QString, QString>>& q, const QString& key) {
    for (const auto& [k, v] : q)
      if (k == key) return v;
    return QStringLiteral("<absent>");
  }

  UserModel user;
  std::unique_ptr<PlayListModel> model;
  int stops = 0;
  // One entry per play hook call, with the list and position it was given.
  std::vector<Play> plays;
  std::vector<SongChange> songChanges;
  std::vector<SongListPtr> listModified;
  std::vector<std::pair<SongListPtr, QList<SongPtr>>> deleted;
  // Counts emissions of PlayListModel::changed.
  int changedCount = 0;
};

}  // namespace queue_test

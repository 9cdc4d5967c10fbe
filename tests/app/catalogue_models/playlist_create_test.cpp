/*
 * Runs playlist creation against a Recorder whose PlaylistCreateSteps lambdas log every call, with
 * the id the create call answers supplied per test. On success without songs, the new list is
 * added for the user, one success toast shows and one record is sent. With songs, the add-songs
 * step gets them and no toast shows. Each failure shows one toast, adds nothing and records ID 0
 * with SUCC failed.
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "models/playlist/playlist_create.h"

using JsonReader::Json;

namespace {

struct Recorder {
  QList<Json> created;
  QList<qint64> addedSelf;
  QList<QPair<qint64, int>> addedSongs;
  QStringList toasts;
  QList<QPair<QString, Json>> records;

  PlaylistCreateSteps steps(std::function<std::optional<QString>()> answer) {
    PlaylistCreateSteps s;
    // The payload is logged before answer() runs, so even an answer that throws leaves one created
    // entry.
    s.createPlaylist = [this, answer](Json p) -> QCoro::Task<std::optional<QString>> {
      created.append(p);
      co_return answer();
    };
    s.newOnePlayListAddMySelf = [this](qint64 id, const QString&, bool) { addedSelf.append(id); };
    s.submitAddSongToPlaylist = [this](qint64 id, const QList<SongPtr>& songs) {
      addedSongs.append({id, int(songs.size())});
    };
    s.toast = [this](const QString& t) { toasts.append(t); };
    s.sendRecord = [this](const QString& act, const Json& f) { records.append({act, f}); };
    return s;
  }
};

}  // namespace

TEST(CreatePlaylist, WithoutSongsShowsSuccessAndRecordsIt) {
  Recorder r;
  QCoro::waitFor(createPlaylist(QStringLiteral("新歌单"), true, {},
                                r.steps([] { return QStringLiteral("123"); })));
  ASSERT_EQ(r.created.size(), 1);
  // A private list sends private as the string "1"; a public one sends the number 0.
  EXPECT_EQ(JsonReader::dump(r.created[0]), R"({"name":"新歌单","private":"1"})");
  EXPECT_EQ(r.addedSelf, QList<qint64>({123}));
  EXPECT_TRUE(r.addedSongs.isEmpty());
  EXPECT_EQ(r.toasts, QStringList({"歌单创建成功"}));
  ASSERT_EQ(r.records.size(), 1);
  EXPECT_EQ(r.records[0].first, QStringLiteral("LIR_CREATE_SONGLIST"));
  EXPECT_EQ(JsonReader::dump(r.records[0].second),
            R"({"ID":123,"NA":"新歌单","SUCC":"succ","PRIV":"1","PSRC":"我的->自建歌单->新歌单"})");
}

TEST(CreatePlaylist, WithSongsLeavesTheMessagesToTheAddStep) {
  Recorder r;
  QList<SongPtr> songs{std::make_shared<Song>(), std::make_shared<Song>()};
  QCoro::waitFor(createPlaylist(QStringLiteral("公开"), false, songs,
                                r.steps([] { return QStringLiteral("7"); })));
  EXPECT_EQ(JsonReader::dump(r.created[0]), R"({"name":"公开","private":0})");
  EXPECT_EQ(r.addedSongs, (QList<QPair<qint64, int>>{{7, 2}}));
  EXPECT_TRUE(r.toasts.isEmpty());
  EXPECT_EQ(r.records[0].second.at("PRIV"), 0);
}

TEST(CreatePlaylist, FailuresShowOneToastAndRecordIdZero) {
  struct Case {
    const char* name;
    std::function<std::optional<QString>()> answer;
  };
  // The three failures are no id, an id that is not decimal, and a create call that throws.
  for (const Case& c :
       {Case{"no id", [] { return std::optional<QString>(); }},
        Case{"not a decimal id", [] { return std::optional<QString>(QStringLiteral("12a")); }},
        Case{"the call fails",
             []() -> std::optional<QString> { throw std::runtime_error("down"); }}}) {
    SCOPED_TRACE(c.name);
    Recorder r;
    QCoro::waitFor(addSongsToNewListCallBack(QStringLiteral("x"), false, {std::make_shared<Song>()},
                                             r.steps(c.answer)));
    EXPECT_EQ(r.toasts, QStringList({"创建失败"}));
    EXPECT_TRUE(r.addedSelf.isEmpty());
    EXPECT_TRUE(r.addedSongs.isEmpty());
    ASSERT_EQ(r.records.size(), 1);
    EXPECT_EQ(r.records[0].second.at("ID"), 0);
    EXPECT_EQ(r.records[0].second.at("SUCC"), "failed");
  }
}

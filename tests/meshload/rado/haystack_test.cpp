// The small-file index: its file, the two groups and their limits, lookups,
// removal, reporting, the check of the entries at start and on its timer,
// and what it may delete.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "rado/HashCalculator.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/cache/PeerResourceManager.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using p2p::rado::cache::Context;
using p2p::rado::cache::HaystackCache;
using p2p::rado::cache::PeerResourceManager;

std::string digest(const std::string& resid) {
  p2p::rado::Md5Calculator md5;
  md5.update(resid.data(), resid.size());
  return md5.finishWithBytes();
}

std::string idOf(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", i + 0x3000);
  return text;
}

class Haystack : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    fs::create_directories(tmp_ / "files");
  }
  std::string index() const { return tmp_ / ".haystack"; }
  // A file of the data directory.
  std::string file(int i) {
    const std::string path = tmp_ / ("files/" + std::to_string(i));
    enginetest::writeFile(path, "x");
    return path;
  }
  std::unique_ptr<HaystackCache> open(PeerResourceManager* peers = nullptr) {
    auto h = std::make_unique<HaystackCache>();
    h->peers = peers ? peers : &peers_;
    h->base = app_->base();
    h->now = [this] { return clock_; };
    EXPECT_TRUE(h->init(index()));
    return h;
  }
  Json onDisk() { return Json::parse(enginetest::readFile(index())); }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  PeerResourceManager peers_;
  int64_t clock_ = 1000;
};

TEST_F(Haystack, MissingIndexIsWrittenAtOnceAndEntriesKeepTheirForm) {
  HaystackCache none;
  EXPECT_FALSE(none.init(""));
  auto h = open();
  EXPECT_EQ(enginetest::readFile(index()), R"({"duty":{"backupRess":{},"originRess":{}}})");
  const std::string path = file(1);
  h->add(idOf(1), "h1", 3, path, true, 2);
  EXPECT_EQ(enginetest::readFile(index()),
            R"({"duty":{"backupRess":{")" + idOf(1) + R"(":{"hash":"h1","hashtype":3,"path":")" +
                path + R"(","visit":1000,"taskmode":2}},"originRess":{}}})");
  // No temporary file is left beside the index.
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // Invalid additions are ignored.
  h->add("", "h", 3, path, true, 0);
  h->add(idOf(2), "", 3, path, true, 0);
  h->add(idOf(2), "h", 0, path, true, 0);
  h->add(idOf(2), "h", 3, "", true, 0);
  EXPECT_EQ(onDisk()["duty"]["backupRess"].size(), 1u);

  // An update replaces the fields and the visit; the group keeps its size.
  clock_ = 2000;
  h->add(idOf(1), "h2", 4, path, true, 0);
  const Json entry = onDisk()["duty"]["backupRess"][idOf(1)];
  EXPECT_EQ(entry["hash"], "h2");
  EXPECT_EQ(entry["hashtype"], 4);
  EXPECT_EQ(entry["visit"], 2000);
  EXPECT_EQ(onDisk()["duty"]["backupRess"].size(), 1u);
  EXPECT_EQ(peers_.ownRess(), std::set<std::string>{digest(idOf(1))});
}

TEST_F(Haystack, GroupsAreTrimmedOldestFirstAndOnlyBackupFilesGo) {
  auto h = open();
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    clock_ = 100 + (i * 7) % 16;  // visits in a scrambled order
    paths.push_back(file(i));
    h->add(idOf(i), "h", 1, paths.back(), true, 1);
  }
  // The 16th entry trims the group to 13: the three oldest visits (100,
  // 101, 102 at i = 0, 7, 14) go with their files.
  const Json backup = onDisk()["duty"]["backupRess"];
  EXPECT_EQ(backup.size(), 13u);
  for (int gone : {0, 7, 14}) {
    EXPECT_FALSE(backup.contains(idOf(gone))) << gone;
    EXPECT_FALSE(fs::exists(paths[static_cast<size_t>(gone)])) << gone;
    EXPECT_EQ(peers_.ownRess().count(digest(idOf(gone))), 0u);
  }
  EXPECT_TRUE(fs::exists(paths[1]));
  EXPECT_EQ(peers_.ownRess().size(), 13u);

  // The origin group: 41 entries trim to 38 and no file is deleted.
  for (int i = 0; i < 41; ++i) {
    clock_ = 5000 + i;
    h->add(idOf(100 + i), "h", 1, file(100 + i), false, 1);
  }
  EXPECT_EQ(onDisk()["duty"]["originRess"].size(), 38u);
  for (int i = 0; i < 41; ++i) EXPECT_TRUE(fs::exists(tmp_ / ("files/" + std::to_string(100 + i))));
}

TEST_F(Haystack, LookupsPreferBackupAndGetRefreshesTheVisitInMemoryOnly) {
  auto h = open();
  const std::string b = file(1), o = file(2);
  h->add(idOf(1), "hb", 1, b, true, 0);
  h->add(idOf(1), "ho", 2, o, false, 0);
  EXPECT_EQ(h->find(idOf(1), "hb"), b);
  EXPECT_EQ(h->find(idOf(1), "ho"), o);
  EXPECT_EQ(h->find(idOf(1), "other"), "");
  EXPECT_EQ(h->find("", "hb"), "");
  const std::string before = enginetest::readFile(index());
  clock_ = 9999;
  int type = 0;
  std::string hash;
  EXPECT_EQ(h->get(idOf(1), type, hash), b);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(hash, "hb");
  EXPECT_EQ(h->document()["duty"]["backupRess"][idOf(1)]["visit"], 9999);
  EXPECT_EQ(enginetest::readFile(index()), before);
  EXPECT_EQ(h->get(idOf(9), type, hash), "");
}

// The index deletes only files it stored, and only under the data
// directory: a backup file elsewhere is refused, a remove naming another
// path deletes the stored file, never the named one.
TEST_F(Haystack, RemoveDeletesOnlyStoredFilesUnderTheDataDirectory) {
  enginetest::TempDir outside;
  const std::string foreign = outside / "keep.bin";
  enginetest::writeFile(foreign, "x");
  auto h = open();
  h->add(idOf(1), "h", 1, foreign, true, 1);
  h->add(idOf(2), "h", 1, tmp_ / "files/../../escape", true, 1);
  EXPECT_TRUE(h->document()["duty"]["backupRess"].empty());
  // Origin files are never deleted, so they may lie anywhere.
  h->add(idOf(3), "h", 1, foreign, false, 1);
  h->remove(idOf(3), foreign);
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(onDisk()["duty"]["originRess"].contains(idOf(3)));

  const std::string stored = file(4);
  h->add(idOf(4), "h", 1, stored, true, 1);
  h->remove(idOf(4), foreign);
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(onDisk()["duty"]["backupRess"].empty());
  EXPECT_EQ(peers_.ownRess().count(digest(idOf(4))), 0u);

  // An index file edited to name a foreign file: trimming keeps that file.
  h.reset();
  Json doc = onDisk();
  for (int i = 0; i < 15; ++i) {
    doc["duty"]["backupRess"][idOf(10 + i)] = {{"hash", "h"},
                                               {"hashtype", 1},
                                               {"path", i == 0 ? foreign : file(10 + i)},
                                               {"visit", i},
                                               {"taskmode", 0}};
  }
  enginetest::writeFile(index(), doc.dump());
  h = open();
  clock_ = 100000;
  h->add(idOf(30), "h", 1, file(30), true, 0);
  EXPECT_EQ(h->document()["duty"]["backupRess"].size(), 13u);
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(Haystack, ReportsTheNewestBackupEntriesWithATaskMode) {
  auto h = open();
  for (int i = 0; i < 8; ++i) {
    clock_ = 100 + i;
    h->add(idOf(i), "h", 1, file(i), true, 1);
  }
  clock_ = 500;
  h->add(idOf(20), "h", 1, file(20), true, 0);   // no task mode
  h->add(idOf(21), "h", 1, file(21), false, 1);  // origin
  std::set<std::string> newest;
  for (int i = 2; i < 8; ++i) newest.insert(idOf(i));
  EXPECT_EQ(h->getNeedReportRess(), newest);
  // The set is kept until the next add or remove.
  int type;
  std::string hash;
  clock_ = 9000;
  h->get(idOf(0), type, hash);
  EXPECT_EQ(h->getNeedReportRess(), newest);
  h->remove(idOf(7), "");
  newest.erase(idOf(7));
  newest.insert(idOf(0));
  EXPECT_EQ(h->getNeedReportRess(), newest);
  ASSERT_EQ(p2p::kConfig->set("fs/haystack_cache_report", 0), 0);
  EXPECT_TRUE(h->getNeedReportRess().empty());
}

TEST_F(Haystack, UnreadableOrOddIndexFiles) {
  // Not JSON: the index starts empty and the file is replaced.
  enginetest::writeFile(index(), "{broken");
  auto h = open();
  EXPECT_EQ(onDisk()["duty"]["backupRess"].size(), 0u);
  h.reset();
  // A byte-order mark and null groups are accepted.
  enginetest::writeFile(index(), "\xEF\xBB\xBF{\"duty\":{\"backupRess\":null}}");
  h = open();
  EXPECT_TRUE(onDisk()["duty"]["originRess"].is_object());
  h.reset();
  // A root that is not an object: the index stays unused and the file as
  // it was.
  enginetest::writeFile(index(), "[1,2]");
  h = open();
  h->add(idOf(1), "h", 1, file(1), true, 1);
  EXPECT_EQ(h->find(idOf(1), "h"), "");
  h->remove(idOf(1), file(1));
  EXPECT_EQ(enginetest::readFile(index()), "[1,2]");
}

// A damaged index: numbers no field can hold are taken as held at the ends
// of their range (or as no hash type), never cast as they stand; and the
// temporary files a crashed writer left beside the index go at start.
TEST_F(Haystack, ADamagedIndexAndLeftoverTemporaries) {
  const std::string f1 = file(1), f2 = file(2);
  Json doc = {{"duty",
               {{"backupRess",
                 {{idOf(1),
                   {{"path", f1},
                    {"hash", "h1"},
                    {"hashtype", 1e300},
                    {"taskmode", 1e300},
                    {"visit", -1e300}}},
                  {idOf(2),
                   {{"path", f2},
                    {"hash", "h2"},
                    {"hashtype", -3e10},
                    {"taskmode", 2.5},
                    {"visit", 1e300}}}}},
                {"originRess", Json::object()}}}};
  enginetest::writeFile(index(), doc.dump());
  const std::string stale = index() + ".Ab12Cd", unrelated = index() + ".keep";
  enginetest::writeFile(stale, "{half");
  enginetest::writeFile(unrelated, "x");
  auto h = open();
  EXPECT_FALSE(fs::exists(stale)) << "a crashed writer's temporary file";
  EXPECT_TRUE(fs::exists(unrelated)) << "not a temporary of the index";
  int type = -7;
  std::string hash;
  EXPECT_EQ(h->get(idOf(1), type, hash), f1);
  EXPECT_EQ(type, 0) << "a type beyond the int range names none";
  EXPECT_EQ(h->get(idOf(2), type, hash), f2);
  EXPECT_EQ(type, 0);
  // Both carry a task mode: the report lists them, newest visit first.
  EXPECT_EQ(h->getNeedReportRess().size(), 2u);
}

// The start-up task: with fs/haystack_init_delay 0 the entries are checked
// as the index loads; otherwise a timer checks them. Entries whose file is
// gone are dropped (their files are not touched), the index is written and
// the peer resource-set manager gets the whole set.
TEST_F(Haystack, EntriesAreCheckedAtLoadOrOnTheTimer) {
  const std::string kept = file(1), origin = file(3);
  Json doc = {{"duty",
               {{"backupRess",
                 {{idOf(1), {{"hash", "h"}, {"hashtype", 1}, {"path", kept}}},
                  {idOf(2), {{"hash", "h"}, {"path", (tmp_ / "files/gone")}}},
                  {idOf(4), 7},
                  {idOf(5), {{"hash", "h"}, {"path", (tmp_ / "files")}}},
                  {"", {{"path", kept}}}}},
                {"originRess", {{idOf(3), {{"path", origin}}}, {idOf(6), {{"hash", "h"}}}}}}}};
  enginetest::writeFile(index(), doc.dump());
  auto h = open();
  const std::set<std::string> left = {digest(idOf(1)), digest(idOf(3))};
  EXPECT_EQ(peers_.ownRess(), left);
  Json disk = onDisk();
  EXPECT_EQ(disk["duty"]["backupRess"].size(), 1u);
  EXPECT_EQ(disk["duty"]["originRess"].size(), 1u);
  EXPECT_EQ(h->checkTimer(), nullptr);

  // With a delay the load checks nothing; the timer does.
  h.reset();
  enginetest::writeFile(index(), doc.dump());
  ASSERT_EQ(p2p::kConfig->set("fs/haystack_init_delay", 30), 0);
  PeerResourceManager fresh;
  h = open(&fresh);
  EXPECT_TRUE(fresh.ownRess().empty());
  ASSERT_NE(h->checkTimer(), nullptr);
  EXPECT_EQ(onDisk(), doc);
  // Stands for the timer's tick (its period is 30 s).
  h->checkTick();
  EXPECT_EQ(fresh.ownRess(), left);
  EXPECT_EQ(onDisk()["duty"]["backupRess"].size(), 1u);
  EXPECT_TRUE(fs::exists(kept));

  // An empty index with a delay gets no timer.
  h.reset();
  fs::remove(index());
  h = open(&fresh);
  EXPECT_EQ(h->checkTimer(), nullptr);
}

// The cache context owns the index at <data directory>/.haystack, runs its
// start-up check and tells its own peer resource-set manager.
TEST_F(Haystack, TheCacheContextLoadsTheIndexBesideTheCacheRoot) {
  const std::string kept = file(1);
  Json doc = {
      {"duty", {{"backupRess", {{idOf(1), {{"path", kept}}}, {idOf(2), {{"path", "/nope"}}}}}}}};
  enginetest::writeFile(index(), doc.dump());
  p2p::rado::Server server;
  ASSERT_EQ(server.init(), 0);
  {
    std::unique_ptr<Context> ctx(p2p::Object::create<Context>("Context"));
    ASSERT_EQ(ctx->prepare(), 0);
    ASSERT_NE(ctx->haystack, nullptr);
    EXPECT_EQ(ctx->haystack->path(), index());
    EXPECT_EQ(ctx->peerResources->ownRess(), std::set<std::string>{digest(idOf(1))});
    EXPECT_EQ(onDisk()["duty"]["backupRess"].size(), 1u);
  }
  server.destroy();
}

}  // namespace

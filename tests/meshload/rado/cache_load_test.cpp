// The cache context at start: the batched loading of the duty directory and
// of the external folder, loading on demand, the host's cache size and
// clearing, and the merging and loading of external cache folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/heavy/Thread.h"

namespace {

namespace fs = std::filesystem;
using p2p::Buffer;
using p2p::rado::cache::Context;
using p2p::rado::cache::Resource;

constexpr int64_t kBlock = 32768;
constexpr int64_t kSize = 2 * kBlock + 10;

std::string meta() {
  return R"({"mime":"audio/mpeg","file_size":)" + std::to_string(kSize) +
         R"(,"blocks":[{"digest":"a","range":[0,32767]},{"digest":"b","range":[32768,65535]},)"
         R"({"digest":"c","range":[65536,65545]}]})";
}

std::string idOf(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", i + 0x1000);
  return text;
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// One engine whose data directory is <tmp>/data, so that the external
// folder "hp_dp_file" lies in the test's own folder.
struct Engine {
  explicit Engine(const std::string& data) {
    app.reset(enginetest::makeSync());
    app->filesDir = data;
    EXPECT_EQ(p2p::kConfig->produce("fs"), 0);
    EXPECT_EQ(p2p::kConfig->set("fs/load_cache_interval", 0), 0);
    // Metadata refreshes of loaded resources go nowhere.
    (*p2p::kConfig->objectOf({"fs"}))["hp_server"] = "127.0.0.1:9";
    EXPECT_EQ(server.init(), 0);
    ctx.reset(p2p::Object::create<Context>("Context"));
    EXPECT_EQ(ctx->prepare(), 0);
  }
  ~Engine() {
    ctx.reset();
    server.destroy();
    app.reset();
  }
  void settle() {
    for (int round = 0; round < 3; ++round) {
      p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand(enginetest::drainSyncLane));
      EXPECT_TRUE(p2p::rado::heavy::kHeavy->app()->sendCommand(c));
      enginetest::pass(app.get());
    }
  }
  // Runs the batch timer until the loading has ended.
  void finishLoading() {
    for (int round = 0; ctx->loadRoutine && round < 20; ++round) enginetest::waitPass(app.get());
    EXPECT_EQ(ctx->loadRoutine, nullptr);
  }
  // A complete resource of the tag, written to disk.
  Resource* seed(const std::string& id, const std::string& tag, int64_t bytes = kSize) {
    Resource* res = ctx->resourceWith(id, tag);
    EXPECT_NE(res, nullptr);
    EXPECT_TRUE(res->handleMetaResp(meta()));
    Buffer b;
    b.add(std::string(static_cast<size_t>(bytes), 'x'));
    uint64_t opid = 0;
    EXPECT_EQ(res->reqWrite(b, 0, &opid, false), 0);
    settle();
    return res;
  }

  std::unique_ptr<p2p::SyncApplication> app;
  p2p::rado::Server server;
  std::unique_ptr<Context> ctx;
};

class CacheLoad : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  std::string duty() const { return data() + "/.hpfs/duty"; }
  std::string external() const { return tmp_ / "hp_dp_file"; }
  void start() {
    engine_.reset();
    engine_ = std::make_unique<Engine>(data());
  }
  // Writes one complete resource and keeps its directory as a template.
  void makeTemplate() {
    start();
    engine_->seed(idOf(0), "");
    engine_.reset();
    fs::rename(duty() + "/" + idOf(0), tmp_ / "template");
  }
  // A copy of the template under dir/id.
  void copyTemplate(const std::string& dir, const std::string& id) {
    fs::create_directories(dir + "/" + id);
    fs::copy_file(tmp_ / "template/.property", dir + "/" + id + "/.property");
    fs::copy_file(tmp_ / "template/" + idOf(0), dir + "/" + id + "/" + id);
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(CacheLoad, LoadsInBatchesAndRemovesBrokenOwnEntries) {
  makeTemplate();
  for (int i = 1; i <= 120; ++i) copyTemplate(duty(), idOf(i));
  // Broken own entries: no data file, a ".cfg" marker, a stray file, an
  // empty data file, and a name that is no resource id.
  const std::string noData = "-broken", marked = "-marked", stray = "-stray", empty = "-empty",
                    unsafe = " bad";
  fs::create_directories(duty() + "/" + noData);
  enginetest::writeFile(duty() + "/" + noData + "/.property", "x");
  copyTemplate(duty(), marked);
  enginetest::writeFile(duty() + "/" + marked + "/.cfg", "");
  enginetest::writeFile(duty() + "/" + stray, "x");
  copyTemplate(duty(), empty);
  enginetest::writeFile(duty() + "/" + empty + "/" + empty, "");
  fs::create_directories(duty() + "/" + unsafe);
  fs::resize_file(duty() + "/" + empty + "/.property", 0);

  enginetest::LogCapture log;
  start();
  Context* ctx = engine_->ctx.get();
  // The first batch ran inside prepare: the five broken names sort first.
  EXPECT_EQ(ctx->registry.size(), 45u);
  EXPECT_EQ(ctx->ownPending.size(), 75u);
  ASSERT_NE(ctx->loadRoutine, nullptr);
  for (const auto& name : {noData, marked, stray, empty, unsafe}) {
    EXPECT_FALSE(fs::exists(duty() + "/" + name)) << name;
  }
  EXPECT_TRUE(contains(log.lines(), "Context loadCacheRes resid:-broken dismiss error res."));
  EXPECT_TRUE(contains(log.lines(), "config valid. ignore."));

  // A resource that a request wants before its batch is loaded at once.
  Resource* late = ctx->resourceOf(idOf(120), false, true);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(ctx->ownPending.count(idOf(120)), 0u);

  enginetest::pass(engine_->app.get());
  EXPECT_EQ(ctx->registry.size(), 96u);
  engine_->finishLoading();
  EXPECT_EQ(ctx->registry.size(), 120u);
  EXPECT_TRUE(ctx->ownPending.empty());
  EXPECT_EQ(ctx->loadRoutine, nullptr);

  for (int i = 1; i <= 120; ++i) {
    Resource* res = ctx->registry[idOf(i)];
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->external, 0);
    EXPECT_TRUE(res->metaReady);
    EXPECT_EQ(res->fileSize, kSize);
    ASSERT_EQ(res->blocks.size(), 3u);
    EXPECT_TRUE(res->hasCachedBlock(0) && res->hasCachedBlock(2)) << i;
  }
  // Nothing waits: a second load of a name finds nothing and says nothing.
  const size_t lines = log.lines().size();
  EXPECT_EQ(ctx->loadCacheRes(idOf(5)), nullptr);
  EXPECT_EQ(log.lines().size(), lines);
}

// A resource that never got a byte (a pre-play its player never read)
// leaves only its side files: the next start removes it without a warning.
// One whose side file claims bytes that no data file holds is reported.
TEST_F(CacheLoad, AnEntryWithoutBytesGoesQuietlyOneMissingItsBytesIsReported) {
  makeTemplate();
  const std::string empty = idOf(1), lost = idOf(2);
  fs::create_directories(duty() + "/" + empty);
  fs::copy_file(tmp_ / "template/.property", duty() + "/" + empty + "/.property");
  {
    p2p::rado::heavy::PropertyFile prop;
    ASSERT_EQ(prop.Init((duty() + "/" + empty + "/.property").c_str()), 0);
    prop.property().setName(empty);
    // As a new resource's property holds it: one range of no bytes.
    ASSERT_EQ(prop.SetDownloadedRanges({p2p::rado::heavy::range(0, 0)}), 0);
    ASSERT_NE(prop.clip(), nullptr);
    prop.clip()->downloadedSize = 0;
    ASSERT_EQ(prop.SyncFile(), 0);
  }
  enginetest::writeFile(duty() + "/" + empty + "/hp", "{}");
  fs::create_directories(duty() + "/" + lost);
  fs::copy_file(tmp_ / "template/.property", duty() + "/" + lost + "/.property");

  enginetest::LogCapture log;
  start();
  engine_->finishLoading();
  EXPECT_FALSE(fs::exists(duty() + "/" + empty));
  EXPECT_FALSE(fs::exists(duty() + "/" + lost));
  EXPECT_FALSE(contains(log.lines(), empty));
  EXPECT_TRUE(
      contains(log.lines(), "Context loadCacheRes error resid:" + lost + ", file not valid."));
  EXPECT_TRUE(contains(log.lines(), "Context loadCacheRes resid:" + lost + " dismiss error res."));
}

TEST_F(CacheLoad, ExternalEntriesAreLoadedButNeverDeleted) {
  makeTemplate();
  const std::string shared = idOf(1), extOnly = idOf(2), broken = idOf(3);
  copyTemplate(duty(), shared);
  copyTemplate(external(), shared);
  copyTemplate(external(), extOnly);
  fs::create_directories(external() + "/" + broken);  // no files
  // A property-file entry: the data file is named by the record's clip.
  fs::copy_file(tmp_ / "template/" + idOf(0), external() + "/song.mp3");
  {
    fs::copy_file(tmp_ / "template/.property", external() + "/song.property");
    p2p::rado::heavy::PropertyFile prop;
    ASSERT_EQ(prop.Init((external() + "/song.property").c_str()), 0);
    prop.property().setName(idOf(4));
    auto& clip = prop.property().clipInfos.front();
    std::snprintf(clip.clipName, sizeof clip.clipName, "song.mp3");
    clip.clipNameLength = 8;
    ASSERT_EQ(prop.SyncFile(), 0);
  }
  // A property file whose stored id is no safe id.
  {
    fs::copy_file(tmp_ / "template/.property", external() + "/evil.property");
    p2p::rado::heavy::PropertyFile prop;
    ASSERT_EQ(prop.Init((external() + "/evil.property").c_str()), 0);
    prop.property().setName("../../escape");
    auto& clip = prop.property().clipInfos.front();
    std::snprintf(clip.clipName, sizeof clip.clipName, "song.mp3");
    clip.clipNameLength = 8;
    ASSERT_EQ(prop.SyncFile(), 0);
  }

  enginetest::LogCapture log;
  start();
  Context* ctx = engine_->ctx.get();
  // The name in both tables is met again, as external, in the next batch.
  EXPECT_NE(ctx->loadRoutine, nullptr);
  EXPECT_EQ(ctx->externalPending.count(shared), 1u);
  engine_->finishLoading();
  ASSERT_EQ(ctx->registry.count(shared), 1u);
  EXPECT_EQ(ctx->registry[shared]->external, 0);
  EXPECT_TRUE(contains(log.lines(), "Context loadCacheRes resid:" + shared + " exist res."));
  ASSERT_EQ(ctx->registry.count(extOnly), 1u);
  EXPECT_EQ(ctx->registry[extOnly]->external, 1);
  Resource* song = ctx->registry[idOf(4)];
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->external, 1);
  EXPECT_EQ(song->dataPath, external() + "/song.mp3");
  EXPECT_EQ(song->blocks.size(), 3u);
  EXPECT_EQ(ctx->registry.size(), 3u);
  // Broken and refused external entries stay where they are.
  EXPECT_TRUE(fs::exists(external() + "/" + broken));
  EXPECT_TRUE(fs::exists(external() + "/evil.property"));
  EXPECT_TRUE(fs::exists(external() + "/" + shared + "/" + shared));

  // An own entry of an id held as external replaces it; the external
  // cache's files stay.
  copyTemplate(duty(), extOnly);
  ctx->ownPending[extOnly] = duty() + "/" + extOnly;
  Resource* own = ctx->loadCacheRes(extOnly);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->external, 0);
  EXPECT_EQ(ctx->registry[extOnly], own);
  EXPECT_EQ(own->dataPath, duty() + "/" + extOnly + "/" + extOnly);
  EXPECT_TRUE(fs::exists(external() + "/" + extOnly + "/" + extOnly));
  engine_->settle();
  EXPECT_TRUE(fs::exists(external() + "/" + extOnly + "/" + extOnly));

  // An external resource in use is not freed for an own entry.
  song->userCount = 1;
  const std::string songDir = duty() + "/" + idOf(4);
  copyTemplate(duty(), idOf(4));
  ctx->ownPending[idOf(4)] = songDir;
  EXPECT_EQ(ctx->loadCacheRes(idOf(4)), song);
  EXPECT_EQ(ctx->registry[idOf(4)], song);
  EXPECT_TRUE(fs::exists(songDir + "/" + idOf(4)));
  song->userCount = 0;
}

// An external cache's property file is the other cache's record: whatever
// happens to its resource here (dismissed, replaced by an own entry, its
// data file found short), it stays as it was.
TEST_F(CacheLoad, ExternalCachesKeepTheirPropertyFiles) {
  makeTemplate();
  const std::string dismissed = idOf(1), replaced = idOf(2), shortData = idOf(3);
  for (const auto& id : {dismissed, replaced, shortData}) copyTemplate(external(), id);
  fs::resize_file(external() + "/" + shortData + "/" + shortData, kSize / 2);
  auto property = [&](const std::string& id) {
    return enginetest::readFile(external() + "/" + id + "/.property");
  };
  const std::string kept = property(dismissed);
  ASSERT_FALSE(kept.empty());

  start();
  Context* ctx = engine_->ctx.get();
  engine_->finishLoading();
  ASSERT_EQ(ctx->registry.count(dismissed), 1u);
  ASSERT_EQ(ctx->registry.count(replaced), 1u);
  EXPECT_EQ(ctx->registry.count(shortData), 0u) << "an incomplete external file is not used";

  Resource* res = ctx->registry[dismissed];
  ASSERT_EQ(res->external, 1);
  EXPECT_EQ(res->reqDismiss(nullptr, nullptr), 0);
  EXPECT_EQ(res->external, 0);
  EXPECT_EQ(res->dataPath, duty() + "/" + dismissed + "/" + dismissed);

  copyTemplate(duty(), replaced);
  ctx->ownPending[replaced] = duty() + "/" + replaced;
  ASSERT_NE(ctx->loadCacheRes(replaced), nullptr);
  EXPECT_EQ(ctx->registry[replaced]->external, 0);

  engine_->settle();
  engine_.reset();  // the resources' last writes go too
  for (const auto& id : {dismissed, replaced, shortData}) {
    EXPECT_EQ(property(id), kept) << id;
    EXPECT_TRUE(fs::exists(external() + "/" + id + "/" + id)) << id;
  }
}

// A reload (the merge runs one) meets the folder of a registered resource
// that waits for its first write: the folder stays, and the write lands.
TEST_F(CacheLoad, AReloadLeavesTheFolderOfARegisteredResourceAlone) {
  start();
  Context* ctx = engine_->ctx.get();
  engine_->finishLoading();
  const std::string waiting = idOf(9);
  Resource* res = ctx->resourceWith(waiting, "");
  ASSERT_NE(res, nullptr);
  ASSERT_TRUE(res->handleMetaResp(meta()));
  fs::create_directories(duty() + "/" + waiting);  // no data file, no side file yet
  ctx->loadAllCaches();
  engine_->finishLoading();
  EXPECT_TRUE(fs::exists(duty() + "/" + waiting)) << "not removed as a broken entry";
  EXPECT_EQ(ctx->registry[waiting], res);
  Buffer b;
  b.add(std::string(static_cast<size_t>(kSize), 'w'));
  uint64_t opid = 0;
  ASSERT_EQ(res->reqWrite(b, 0, &opid, false), 0);
  engine_->settle();
  EXPECT_EQ(enginetest::readFile(duty() + "/" + waiting + "/" + waiting),
            std::string(static_cast<size_t>(kSize), 'w'));
}

TEST_F(CacheLoad, SizeAndClearingCoverLoadedAndUnloadedEntries) {
  start();
  Resource* a = engine_->seed(idOf(1), "tagA");
  Resource* b = engine_->seed(idOf(2), "tagA", kBlock);
  Resource* c = engine_->seed(idOf(3), "tagB");
  Resource* ext = engine_->seed(idOf(4), "tagA");
  ext->external = 1;
  ASSERT_EQ(a->cacheTag, "tagA");
  EXPECT_EQ(engine_->ctx->getAllCacheSize("tagA"), kSize + kBlock);
  EXPECT_EQ(engine_->ctx->getAllCacheSize("tagB"), kSize);
  EXPECT_EQ(engine_->ctx->getAllCacheSize(""), 2 * kSize + kBlock);
  EXPECT_EQ(engine_->ctx->getAllCacheSize("default"), 2 * kSize + kBlock);
  EXPECT_EQ(engine_->ctx->getAllCacheSize("none"), 0);
  ext->external = 0;
  engine_.reset();

  // Unloaded entries count with the downloaded size of their side file.
  start();
  Context* ctx = engine_->ctx.get();
  // Stands for a directory not loaded yet.
  delete ctx->registry[idOf(2)];
  ctx->registry.erase(idOf(2));
  engine_->settle();  // its last property write runs on the disk thread
  fs::create_directories(duty() + "/" + idOf(7));  // no side file
  fs::create_directories(duty() + "/" + idOf(8));
  enginetest::writeFile(duty() + "/" + idOf(8) + "/.property", "corrupt");
  EXPECT_EQ(ctx->getAllCacheSize("tagA"), 2 * kSize + kBlock);
  EXPECT_EQ(ctx->getAllCacheSize(""), 3 * kSize + kBlock);

  // Clearing tagA: a resource in use stays, the corrupt entry goes, the
  // entry without side file and other tags stay.
  Resource* busy = ctx->registry[idOf(1)];
  busy->userCount = 1;
  ctx->clearAllCache("tagA");
  engine_->settle();
  EXPECT_TRUE(fs::exists(duty() + "/" + idOf(1) + "/" + idOf(1)));
  EXPECT_FALSE(busy->exited);
  EXPECT_FALSE(fs::exists(duty() + "/" + idOf(2)));
  EXPECT_TRUE(ctx->registry[idOf(4)]->exited);
  EXPECT_FALSE(fs::exists(duty() + "/" + idOf(4)));
  EXPECT_TRUE(fs::exists(duty() + "/" + idOf(3) + "/" + idOf(3)));
  EXPECT_TRUE(fs::exists(duty() + "/" + idOf(7)));
  EXPECT_FALSE(fs::exists(duty() + "/" + idOf(8)));
  EXPECT_EQ(ctx->getAllCacheSize("tagA"), kSize);
  busy->userCount = 0;

  // The whole cache: every unloaded entry goes, whatever it holds.
  ctx->clearAllCache("");
  engine_->settle();
  EXPECT_TRUE(fs::is_empty(duty()));
  EXPECT_EQ(ctx->getAllCacheSize(""), 0);
  (void)b;
  (void)c;
}

// A loose property file named name.property for the data file name.mp3
// (a copy of the template's data), with the resource id stored in it.
void looseEntry(const enginetest::TempDir& tmp, const std::string& dir, const std::string& name,
                const std::string& resid, bool withData = true) {
  fs::create_directories(dir);
  if (withData) fs::copy_file(tmp / ("template/" + idOf(0)), dir + "/" + name + ".mp3");
  fs::copy_file(tmp / "template/.property", dir + "/" + name + ".property");
  p2p::rado::heavy::PropertyFile prop;
  ASSERT_EQ(prop.Init((dir + "/" + name + ".property").c_str()), 0);
  prop.property().setName(resid);
  auto& clip = prop.property().clipInfos.front();
  std::snprintf(clip.clipName, sizeof clip.clipName, "%s.mp3", name.c_str());
  clip.clipNameLength = static_cast<uint32_t>(name.size() + 4);
  ASSERT_EQ(prop.SyncFile(), 0);
}

std::string tagOnDisk(const std::string& propertyPath) {
  p2p::rado::heavy::PropertyFile prop;
  EXPECT_EQ(prop.Init(propertyPath.c_str()), 0) << propertyPath;
  return prop.property().cacheTag;
}

// A merge moves what it can into the duty directory under the tag (they
// load as own resources) and leaves the rest, and the folder, where they
// are; a second merge of the emptied folder removes it.
TEST_F(CacheLoad, MergeMovesWhatItCanAndKeepsTheRest) {
  makeTemplate();
  const std::string src = tmp_ / "old-cache";
  const std::string inDuty = idOf(1), moved = idOf(2), bare = idOf(3), loose = idOf(4),
                    owned = idOf(5), busyExt = idOf(6);
  copyTemplate(duty(), inDuty);
  copyTemplate(src, inDuty);
  copyTemplate(src, moved);
  copyTemplate(src, bare);
  fs::remove(src + "/" + bare + "/.property");
  looseEntry(tmp_, src, "song", loose);
  looseEntry(tmp_, src, "lost", idOf(7), false);  // its data file is missing
  looseEntry(tmp_, src, "evil", "../../x");       // no valid id
  copyTemplate(src, owned);
  copyTemplate(src, busyExt);
  copyTemplate(src, "not an id");
  enginetest::writeFile(src + "/z.bin", "x");

  start();
  Context* ctx = engine_->ctx.get();
  engine_->finishLoading();
  // An own resource that has left the cache (its directory is gone).
  Resource* own = engine_->seed(owned, "");
  ASSERT_EQ(own->external, 0);
  ctx->exit(own, false);
  engine_->settle();
  ASSERT_FALSE(fs::exists(duty() + "/" + owned));
  // An external resource in use is not replaced.
  copyTemplate(external(), busyExt);
  ASSERT_TRUE(ctx->loadExternalCache(external()));
  engine_->finishLoading();
  ASSERT_EQ(ctx->registry.count(busyExt), 1u);
  ctx->registry[busyExt]->userCount = 1;

  enginetest::LogCapture log;
  EXPECT_TRUE(ctx->mergeExternalCache("tagM", src));
  engine_->finishLoading();
  ctx->registry[busyExt]->userCount = 0;
  // The directory without side file would not load: the merge leaves it
  // in the source, whole, instead of moving it for the reload to remove.
  EXPECT_TRUE(fs::exists(src + "/" + bare + "/" + bare));
  EXPECT_FALSE(fs::exists(duty() + "/" + bare));
  EXPECT_EQ(ctx->registry.count(bare), 0u);
  EXPECT_TRUE(contains(log.lines(), "Context merge cache keeps " + src + "/" + bare +
                                        " in the source: no readable side file."));
  for (const auto& id : {moved, loose}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(ctx->registry.count(id), 1u);
    Resource* res = ctx->registry[id];
    EXPECT_EQ(res->external, 0);
    EXPECT_EQ(res->blocks.size(), 3u);
    EXPECT_EQ(res->cacheTag, "tagM");
    EXPECT_TRUE(fs::exists(duty() + "/" + id + "/" + id));
    EXPECT_EQ(tagOnDisk(duty() + "/" + id + "/.property"), "tagM");
    EXPECT_FALSE(fs::exists(src + "/" + id));
  }
  EXPECT_EQ(enginetest::readFile(duty() + "/" + loose + "/" + loose),
            enginetest::readFile(tmp_ / ("template/" + idOf(0))));
  EXPECT_FALSE(fs::exists(src + "/song.mp3"));
  EXPECT_FALSE(fs::exists(src + "/song.property"));
  EXPECT_TRUE(
      contains(log.lines(), "Context merge cache self exist. filePath:" + duty() + "/" + inDuty));
  EXPECT_TRUE(contains(log.lines(), "Context merge cache resid:" + owned + " exist res."));
  EXPECT_TRUE(contains(log.lines(), "Context merge cache resid:" + busyExt + " reading res."));
  EXPECT_TRUE(
      contains(log.lines(), "Context merge cache self not exist. resPath:" + src + "/lost.mp3"));
  // Nothing that stayed behind is lost: the folder keeps it.
  for (const std::string& kept :
       {inDuty + "/" + inDuty, owned + "/" + owned, busyExt + "/" + busyExt,
        std::string("lost.property"), std::string("evil.property"), std::string("evil.mp3"),
        std::string("not an id/.property"), std::string("z.bin")}) {
    EXPECT_TRUE(fs::exists(src + "/" + kept)) << kept;
  }
  // No staging directory is left in the duty directory.
  for (const auto& e : fs::directory_iterator(duty())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }

  // Emptied of everything but movable entries, the folder goes.
  for (const auto& e : fs::directory_iterator(src)) fs::remove_all(e.path());
  copyTemplate(src, idOf(8));
  EXPECT_TRUE(ctx->mergeExternalCache("tagN", src));
  engine_->finishLoading();
  EXPECT_FALSE(fs::exists(src));
  ASSERT_EQ(ctx->registry.count(idOf(8)), 1u);
  EXPECT_EQ(tagOnDisk(duty() + "/" + idOf(8) + "/.property"), "tagN");
}

// The cache root, anything in it and anything holding it are refused.
TEST_F(CacheLoad, MergeRefusesTheCacheRootInsideAndAbove) {
  makeTemplate();
  copyTemplate(duty(), idOf(1));
  fs::create_directories(duty() + "/" + idOf(1) + "/sub");
  start();
  Context* ctx = engine_->ctx.get();
  engine_->finishLoading();
  ASSERT_EQ(ctx->registry.count(idOf(1)), 1u);
  for (const std::string& source :
       {ctx->root, ctx->dutyDir, ctx->dutyDir + "/", duty() + "/" + idOf(1),
        duty() + "/" + idOf(1) + "/sub", data(), std::string(tmp_.path()), duty() + "/../duty",
        std::string("/")}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(ctx->mergeExternalCache("t", source));
    EXPECT_TRUE(fs::exists(duty() + "/" + idOf(1) + "/" + idOf(1)));
    EXPECT_TRUE(fs::exists(duty() + "/" + idOf(1) + "/.property"));
  }
  EXPECT_FALSE(ctx->registry[idOf(1)]->exited);
}

// A folder on another file system: entries are copied, flushed and put in
// place whole, then leave the source.
TEST_F(CacheLoad, MergeAcrossFileSystemsCopies) {
  std::string tmpl = "/dev/shm/meshload-merge-XXXXXX";
  if (!fs::is_directory("/dev/shm") || !mkdtemp(tmpl.data())) GTEST_SKIP() << "no /dev/shm";
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{tmpl};
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(tmpl.c_str(), &a), 0);
  ASSERT_EQ(::stat(tmp_.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  makeTemplate();
  const std::string src = tmpl + "/cache";
  copyTemplate(src, idOf(1));
  looseEntry(tmp_, src, "song", idOf(2));
  start();
  Context* ctx = engine_->ctx.get();
  EXPECT_TRUE(ctx->mergeExternalCache("far", src));
  engine_->finishLoading();
  for (const auto& id : {idOf(1), idOf(2)}) {
    ASSERT_EQ(ctx->registry.count(id), 1u) << id;
    EXPECT_EQ(ctx->registry[id]->blocks.size(), 3u);
    EXPECT_EQ(enginetest::readFile(duty() + "/" + id + "/" + id),
              enginetest::readFile(tmp_ / ("template/" + idOf(0))));
    EXPECT_EQ(tagOnDisk(duty() + "/" + id + "/.property"), "far");
  }
  EXPECT_FALSE(fs::exists(src));
}

// A load queues directories and property files where they lie (once while
// they wait) and registers them as external resources that stay in place.
TEST_F(CacheLoad, LoadQueuesExternalEntriesWhereTheyLie) {
  makeTemplate();
  const std::string src = tmp_ / "shared";
  copyTemplate(src, idOf(1));
  looseEntry(tmp_, src, "x", idOf(2));
  enginetest::writeFile(src + "/z.bin", "x");
  start();
  Context* ctx = engine_->ctx.get();
  engine_->finishLoading();
  // No batch runs while fs/each_load_cache_nums is 0: the queue shows.
  ASSERT_EQ(p2p::kConfig->set("fs/each_load_cache_nums", 0), 0);
  EXPECT_TRUE(ctx->loadExternalCache(src));
  const std::map<std::string, std::string> queued = {{idOf(1), src + "/" + idOf(1)},
                                                     {"x.property", src + "/x.property"}};
  EXPECT_EQ(ctx->externalPending, queued);
  EXPECT_TRUE(ctx->loadExternalCache(src));
  EXPECT_EQ(ctx->externalPending, queued);
  ASSERT_EQ(p2p::kConfig->set("fs/each_load_cache_nums", 50), 0);
  engine_->finishLoading();
  for (const auto& id : {idOf(1), idOf(2)}) {
    ASSERT_EQ(ctx->registry.count(id), 1u) << id;
    EXPECT_EQ(ctx->registry[id]->external, 1);
  }
  EXPECT_EQ(ctx->registry[idOf(2)]->dataPath, src + "/x.mp3");
  // Sizes and clearing leave them out; their files stay.
  EXPECT_EQ(ctx->getAllCacheSize(""), 0);
  ctx->clearAllCache("");
  engine_->settle();
  EXPECT_TRUE(fs::exists(src + "/" + idOf(1) + "/" + idOf(1)));
  EXPECT_TRUE(fs::exists(src + "/x.mp3"));
  EXPECT_TRUE(ctx->loadExternalCache(tmp_ / "no-such-folder"));
}

}  // namespace

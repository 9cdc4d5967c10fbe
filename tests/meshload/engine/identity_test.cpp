/*
 * Tests for loading the persistent identifier with loadUUID. It reads or creates a file named
 * uuid1 in the files directory, and uses the cache directory when the files directory is empty.
 * When no cache directory is set it leaves the identifier empty and writes nothing. idHolder
 * builds an async application that never runs, just to hold the directory fields. The last test
 * starts the engine to check that the inner application sees the same identifier.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Application.h"
#include "engine_test_util.h"
#include "framework/utilities.h"

namespace {

using enginetest::readFile;
using enginetest::TempDir;
using enginetest::writeFile;
using p2p::Application;

// loadUUID is a member of every application; a bare AsyncApplication that
// never runs is the lightest one to hold the fields.
std::unique_ptr<Application> idHolder(const std::string& cacheDir, const std::string& filesDir) {
  // Never run; it only carries cacheDir, filesDir, guid and uniqueId for loadUUID.
  std::unique_ptr<Application> app(Application::with("async"));
  app->cacheDir = cacheDir;
  app->filesDir = filesDir;
  return app;
}

bool isUrlSafe(const std::string& s) {
  // The allowed set is the URL-safe base64 alphabet; any other character fails.
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Identity, FirstStartCreatesTheFileAndTheNextReadsIt) {
  TempDir dir;
  // These nested directories do not exist yet, so loadUUID must create them along with the cache
  // directory.
  const std::string files = dir / "a/b/files";
  const std::string cache = dir / "cache";
  auto first = idHolder(cache, files);
  first->guid = "123456789";
  first->loadUUID();
  ASSERT_EQ(first->uniqueId.size(), 22u);
  EXPECT_TRUE(isUrlSafe(first->uniqueId));
  // genUUID's first ten characters come from the number alone (bytes 0-7), so the first 8 must
  // match the guid's; the rest is expected to vary.
  EXPECT_EQ(first->uniqueId.substr(0, 8), p2p::util::genUUID("123456789", "").substr(0, 8));
  EXPECT_EQ(readFile(files + "/uuid1"), first->uniqueId);  // no line end
  EXPECT_TRUE(std::filesystem::is_directory(cache));

  auto second = idHolder(cache, files);
  // No guid is set here, so an equal result shows the identifier came from the file.
  second->loadUUID();
  EXPECT_EQ(second->uniqueId, first->uniqueId);
}

TEST(Identity, FileContentRules) {
  TempDir dir;
  struct Row {
    std::string content;
    std::string expected;
  } rows[] = {
      {"first second", "first"},
      {"  \n padded\n", "padded"},
      {std::string(2000, 'z'), std::string(1023, 'z')},
  };
  // Each row shows how the file is read. The first whitespace-separated token is kept, leading
  // whitespace and newlines are skipped, and the result is capped at 1023 characters.
  for (const Row& r : rows) {
    writeFile(dir / "uuid1", r.content);
    auto app = idHolder(dir.path(), "");
    app->loadUUID();
    EXPECT_EQ(app->uniqueId, r.expected);
    // filesDir was passed empty, and loadUUID sets it to the cache directory.
    EXPECT_EQ(app->filesDir, dir.path());  // an empty files directory takes the cache's
  }

  // An empty file gets a fresh identifier written into it.
  writeFile(dir / "uuid1", "");
  auto app = idHolder(dir.path(), "");
  app->loadUUID();
  EXPECT_EQ(app->uniqueId.size(), 22u);
  EXPECT_EQ(readFile(dir / "uuid1"), app->uniqueId);
}

TEST(Identity, NoCacheDirectoryTouchesNothing) {
  TempDir dir;
  auto app = idHolder("", dir.path());
  app->loadUUID();
  EXPECT_TRUE(app->uniqueId.empty());
  // With no cache directory, nothing is created in the files directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Identity, AnEngineAndItsInnerApplicationShareTheIdentifier) {
  TempDir dir;
  std::unique_ptr<p2p::AsyncApplication> app(
      static_cast<p2p::AsyncApplication*>(Application::with("async")));
  app->cacheDir = dir.path();
  std::string innerId;
  ASSERT_EQ(app->run({}, {}, true), 0);
  // The inner application loads the file again on the engine thread.
  p2p::RCPtr<p2p::Command> read(new p2p::CommonCommand([&] { innerId = p2p::kApp->uniqueId; }));
  // The command runs on the engine thread and copies kApp's identifier, which belongs to the inner
  // application, before stop and join.
  ASSERT_TRUE(app->sendCommand(read));
  app->stop();
  app->join();
  EXPECT_EQ(app->uniqueId.size(), 22u);
  EXPECT_EQ(innerId, app->uniqueId);
  EXPECT_EQ(readFile(dir / "uuid1"), app->uniqueId);
}

}  // namespace

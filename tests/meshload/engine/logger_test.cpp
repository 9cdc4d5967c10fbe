/*
 * Tests for the logger: per-level sinks installed as plain function pointers, the module table
 * consulted by canLog, module lists applied at a level, truncation of long text, and changes made
 * while other threads log. Before each test the fixture clears the module table and installs five
 * recording sinks. Afterwards it uninstalls them, so no test sees another's sinks. Each sink
 * appends under one shared mutex because engine threads may log at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger.h"

namespace {

namespace logger = p2p::logger;

// Sinks installed as plain function pointers, as the host installs them.
std::mutex gMutex;
// One capture vector per level, filled by the matching sink below.
std::vector<std::string> gDebug, gInfo, gTrace, gWarn, gError;
void toDebug(const char* t) {
  std::lock_guard l(gMutex);
  gDebug.push_back(t);
}
void toInfo(const char* t) {
  std::lock_guard l(gMutex);
  gInfo.push_back(t);
}
void toTrace(const char* t) {
  std::lock_guard l(gMutex);
  gTrace.push_back(t);
}
void toWarn(const char* t) {
  std::lock_guard l(gMutex);
  gWarn.push_back(t);
}
void toError(const char* t) {
  std::lock_guard l(gMutex);
  gError.push_back(t);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::resetModules();
    for (auto* v : {&gDebug, &gInfo, &gTrace, &gWarn, &gError}) v->clear();
    logger::set(&toDebug, &toInfo, &toTrace, &toWarn, &toError);
  }
  void TearDown() override {
    logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
    logger::resetModules();
  }
};

TEST_F(LoggerTest, CanLogTable) {
  // Right after resetModules the table is empty, and canLog refuses every module at every level.
  EXPECT_FALSE(logger::canLog("rado", 0));  // empty table suppresses everything

  // Enabling at 2 allows levels 2 and up for that exact name only, as the rows below check.
  logger::enable("rado", 2);
  struct Row {
    const char* module;
    int level;
    bool expected;
  } rows[] = {
      {"rado", 0, false}, {"rado", 1, false}, {"rado", 2, true},
      {"rado", 3, true},  {"RADO", 2, false},  // names are case-sensitive
      {"http", 3, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(logger::canLog(r.module, r.level), r.expected) << r.module << " at " << r.level;
  }

  // disable makes canLog false even at level 10; enabling again at 0 then allows level 0.
  logger::disable("net");
  EXPECT_FALSE(logger::canLog("net", 10));
  logger::enable("net", 0);
  EXPECT_TRUE(logger::canLog("net", 0));
}

TEST_F(LoggerTest, LongTextIsCutAt4094Characters) {
  const std::string text(5000, 'x');
  // The text goes through "%s" so its characters are never read as directives; the sink receives
  // only the first 4094 characters.
  logger::info("%s", text.c_str());
  ASSERT_EQ(gInfo.size(), 1u);
  EXPECT_EQ(gInfo[0], std::string(4094, 'x'));
}

// No trace call is made, so the trace vector stays empty, showing the other levels do not spill
// into it.
TEST_F(LoggerTest, EachLevelReachesItsSinkAndTraceNone) {
  logger::debug("d%d", 1);
  logger::info("i%d", 2);
  logger::warn("w%d", 3);
  logger::error("e%d", 4);
  EXPECT_EQ(gDebug, std::vector<std::string>{"d1"});
  EXPECT_EQ(gInfo, std::vector<std::string>{"i2"});
  EXPECT_EQ(gWarn, std::vector<std::string>{"w3"});
  EXPECT_EQ(gError, std::vector<std::string>{"e4"});
  EXPECT_TRUE(gTrace.empty());
}

TEST_F(LoggerTest, EmptySinkDiscardsItsLevelOnly) {
  // A null sink drops only its own level: debug text is lost while info is still delivered.
  logger::set(nullptr, &toInfo, &toTrace, nullptr, nullptr);
  logger::debug("lost");
  logger::info("kept");
  EXPECT_TRUE(gDebug.empty());
  EXPECT_EQ(gInfo, std::vector<std::string>{"kept"});
}

TEST_F(LoggerTest, ModuleListsSkipEmptyItemsAndLastListWins) {
  // Empty items between separators are skipped, so "rado;;http;" adds two modules at level 2,
  // listed in name order.
  logger::applyModuleList("rado;;http;", 2);
  EXPECT_EQ(logger::modules(), (logger::ModuleTable{{"http", 2}, {"rado", 2}}));

  // The evolve order: warn, info, trace, debug, disable.
  logger::resetModules();
  // Traced in order: net 3; hpfs, rado, http 2; an empty list changes nothing; rado and http drop
  // to 0; the final empty list changes nothing. The result is hpfs 2, http 0, net 3, rado 0.
  logger::applyModuleList("net", 3);
  logger::applyModuleList("hpfs;rado;http", 2);
  logger::applyModuleList("", 1);
  logger::applyModuleList("rado;http", 0);
  logger::applyModuleList("", -1);
  EXPECT_EQ(logger::modules(),
            (logger::ModuleTable{{"hpfs", 2}, {"http", 0}, {"net", 3}, {"rado", 0}}));
}

// Engines log and ask the table while the host and the evolve timer change it.
TEST_F(LoggerTest, ConcurrentChangesAndReadsAreSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (logger::canLog("rado", 0)) logger::debug("[RADO] tick");
      }
    });
  }
  // The last pass has i = 1999, so i % 4 = 3 and rado ends at level 3, which the final check
  // expects.
  for (int i = 0; i < 2000; ++i) {
    logger::applyModuleList("rado;http;m" + std::to_string(i % 50), i % 4);
    // Every 500 passes the sinks are swapped while readers may be inside debug; this set has no
    // trace sink.
    if (i % 500 == 0) logger::set(&toDebug, &toInfo, nullptr, &toWarn, &toError);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(logger::canLog("rado", 3));
}

}  // namespace

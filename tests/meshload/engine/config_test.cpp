#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "engine_test_util.h"

namespace {

using enginetest::LogCapture;
using enginetest::readFile;
using enginetest::TempDir;
using enginetest::writeFile;
using p2p::Config;

std::unique_ptr<Config> makeConfig(const std::string& extra = "") {
  std::unique_ptr<Config> c(p2p::Object::create<Config>("Config"));
  if (!extra.empty()) {
    Config::Json j;
    EXPECT_TRUE(Config::parse(extra, j));
    c->merge(&j, const_cast<Config::Json*>(c->root()), "");
  }
  return c;
}

TEST(Config, BuiltInDefaultHoldsTheReporter) {
  auto c = makeConfig();
  EXPECT_EQ(c->asString("live/pconf/reporterserver", "").rfind("https://", 0), 0u);
  EXPECT_STREQ(c->className(), "Config");
}

TEST(Config, AsTable) {
  auto c = makeConfig(
      R"({"fs":{"t":true,"s":"30","f":30.9,"m":-1,"o":{},"big":300,"neg":-2.7,"huge":1e30}})");
  EXPECT_EQ(c->as<unsigned int>("fs/t", 20), 20u);
  EXPECT_EQ(c->as<unsigned int>("fs/s", 20), 20u);
  EXPECT_EQ(c->as<unsigned int>("fs/f", 20), 30u);
  EXPECT_EQ(c->as<unsigned int>("fs/m", 20), 4294967295u);
  EXPECT_EQ(c->as<unsigned int>("fs/o", 20), 20u);
  EXPECT_EQ(c->as<unsigned int>("fs/none", 20), 20u);
  EXPECT_EQ(c->as<int>("fs/neg", 0), -2);
  EXPECT_EQ(c->as<double>("fs/f", 0), 30.9);
  EXPECT_EQ(c->as<long long>("fs/m", 0), -1);
  EXPECT_EQ(c->as<unsigned long>("fs/m", 0), 18446744073709551615ul);
  EXPECT_EQ(c->as<unsigned long long>("fs/big", 0), 300ull);
  EXPECT_EQ(c->as<unsigned char>("fs/big", 0), 44);      // low 8 bits of 300
  EXPECT_EQ(c->as<long long>("fs/huge", 0), INT64_MAX);  // no undefined cast
  EXPECT_EQ(c->asString("fs/s", "d"), "30");
  EXPECT_EQ(c->asString("fs/f", "d"), "d");
}

TEST(Config, PathReadsSkipMissingLevels) {
  auto c = makeConfig(R"({"fs":{"key":7,"x":{"key":8}},"key":1})");
  EXPECT_EQ(c->as<int>("fs/level/key", 0), 7);  // missing "level" passed over
  EXPECT_EQ(c->as<int>("fs/x/key", 0), 8);
  EXPECT_EQ(c->as<int>("fs//key", 0), 7);  // empty part like a missing level
  EXPECT_EQ(c->as<int>("/fs/key", 0), 7);  // so is a leading one
  EXPECT_EQ(c->as<int>("fs/key/", 0), 7);  // a trailing slash ends no part
  EXPECT_EQ(c->as<int>("fs/x/", 0), 0);    // the object itself is no number
  EXPECT_EQ(c->asString("fs/x/key/", "d"), "d");
  EXPECT_EQ(c->as<int>("fs/missing", 5), 5);  // the enclosing object is no number
  EXPECT_EQ(c->as<int>("nomodule/key", 0), 1);
  EXPECT_EQ(c->as<int>("fs/key/deeper", 9), 9);  // a plain value before the end
  LogCapture log;
  EXPECT_EQ(c->as<int>("", 4), 4);
  EXPECT_TRUE(log.saw("depth of path must greater than 1!"));
  EXPECT_EQ(c->objectOf({"fs", "level"}), nullptr);  // strict
  ASSERT_NE(c->objectOf({"fs", "x"}), nullptr);
  EXPECT_EQ(c->objectOf({}), c->root());
}

struct MergeCase {
  const char* name;
  const char* tree;
  const char* incoming;
  const char* expected;
};

TEST(Config, MergeCases) {
  const MergeCase cases[] = {
      {"parent value cascades, nested own value wins", R"({"fs":{"sub2":{}}})",
       R"({"fs":{"a":1,"sub":{"a":2}}})", R"({"fs":{"sub2":{"a":1},"a":1,"sub":{"a":2}}})"},
      {"new level inherits the parent's plain members", R"({"fs":{"k1":1,"k2":"v"}})",
       R"({"fs":{"sub":{"b":1}}})", R"({"fs":{"k1":1,"k2":"v","sub":{"k1":1,"k2":"v","b":1}}})"},
      {"object over a plain value is dropped", R"({"fs":{"x":5}})", R"({"fs":{"x":{"y":1}}})",
       R"({"fs":{"x":5}})"},
      {"plain value replaces in place, new ones append", R"({"fs":{"a":1,"b":2}})",
       R"({"fs":{"a":"s","c":[1,2]}})", R"({"fs":{"a":"s","b":2,"c":[1,2]}})"},
      {"object named with slashes is dropped, no level made", R"({"fs":{"a":1,"x":{}}})",
       R"({"fs":{"x/y":{"b":1},"n//m/":{"b":2},"/":{}},"/fs":{"c":3}})",
       R"({"fs":{"a":1,"x":{}}})"},
  };
  for (const MergeCase& mc : cases) {
    std::unique_ptr<Config> c(p2p::Object::create<Config>("Config"));
    Config::Json tree, incoming;
    ASSERT_TRUE(Config::parse(mc.tree, tree));
    ASSERT_TRUE(Config::parse(mc.incoming, incoming));
    Config::Json root = Config::Json::object();
    auto* rootPtr = const_cast<Config::Json*>(c->root());
    *rootPtr = tree;
    c->merge(&incoming, rootPtr, "");
    EXPECT_EQ(Config::dump(*c->root()), mc.expected) << mc.name;
  }
}

TEST(Config, BoundVariablesFollowSetMergeAndCascade) {
  auto c = makeConfig(R"({"fs":{"upload":1,"evolve_period":1800,"sub":{}}})");
  unsigned int upload = 7;
  unsigned long sub = 0;
  unsigned int missing = 42;
  EXPECT_EQ(c->bind("fs/upload", &upload), 0);
  EXPECT_EQ(upload, 1u);
  // fs/sub was made by the merge and inherited fs's plain members.
  EXPECT_EQ(c->bind("fs/sub/upload", &sub), 0);
  EXPECT_EQ(sub, 1ul);
  EXPECT_EQ(c->bind("fs/nothing", &missing), 1);
  EXPECT_EQ(missing, 42u);

  // A service answer carrying fs/upload = 0 reaches the variable, and the
  // cascade reaches the one bound below.
  EXPECT_EQ(c->update(R"({"code":0,"data":{"fs":{"upload":0}}})"), 0);
  EXPECT_EQ(upload, 0u);
  EXPECT_EQ(c->as<int>("fs/sub/upload", -1), 0);
  EXPECT_EQ(sub, 0ul);

  EXPECT_EQ(c->set<int>("fs/upload", 5), 0);
  EXPECT_EQ(upload, 5u);
  EXPECT_EQ(c->set<int>("fs/upload", 0), 0);
  EXPECT_EQ(upload, 0u);
  EXPECT_EQ(c->set<unsigned int>("fs/sub", 3), 1);  // member holds an object
  EXPECT_EQ(c->set<int>("nomodule/key", 3), 1);     // enclosing object missing
  EXPECT_EQ(c->set<int>("", 3), 1);                 // empty path: tree untouched

  c->unbind("fs/upload");
  c->set<int>("fs/upload", 9);
  EXPECT_EQ(upload, 0u);

  bool flag = false;
  std::string text;
  c->bind("fs/flag", &flag);
  c->bind("fs/name", &text);
  c->update(R"({"data":{"fs":{"flag":true,"name":"n"}}})");
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "n");
}

TEST(Config, ProduceCreatesLevelsAndRefusesPlainValues) {
  auto c = makeConfig(R"({"fs":{"n":1,"o":{}}})");
  EXPECT_EQ(c->produce("fs/a/b"), 0);
  EXPECT_EQ(Config::dump(*c->objectOf({"fs", "a", "b"})), R"({"n":1})");
  EXPECT_EQ(c->produce("fs/n/x"), 1);
  LogCapture log;
  EXPECT_EQ(c->produce(""), 0);
  EXPECT_TRUE(log.saw("depth of path must greater than 1!"));
}

// Reads keep each path's answer: every way of changing the tree must make
// the next read see the change, also where the change moves the members
// that an earlier answer pointed at.
TEST(Config, ReadsFollowEveryChangeOfTheTree) {
  auto c = makeConfig(R"({"fs":{"a":1,"sub":{"b":2}}})");
  ASSERT_EQ(c->as<int>("fs/a", 0), 1);
  ASSERT_EQ(c->as<int>("fs/sub/b", 0), 2);
  ASSERT_EQ(c->as<int>("fs/c", -1), -1);  // a miss is kept too

  c->set<int>("fs/a", 3);
  EXPECT_EQ(c->as<int>("fs/a", 0), 3);
  c->set<int>("fs/c", 4);  // a new member where a miss was read
  EXPECT_EQ(c->as<int>("fs/c", -1), 4);

  // Enough new members to move the module's own and its level's storage.
  std::string many = "{";
  for (int i = 0; i < 200; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"sub\":{\"b\":5}}";
  ASSERT_EQ(c->update("fs", many), 0);
  EXPECT_EQ(c->as<int>("fs/sub/b", 0), 5);
  EXPECT_EQ(c->as<int>("fs/a", 0), 3);
  EXPECT_EQ(c->as<int>("fs/k199", -1), 199);

  ASSERT_EQ(c->produce("fs/sub/deep"), 0);  // a level that copies its parent's members
  EXPECT_EQ(c->as<int>("fs/sub/deep/k7", -1), 7);
  ASSERT_EQ(c->update(std::string(R"({"data":{"fs":{"sub":{"deep":{"k7":70}}}}})")), 0);
  EXPECT_EQ(c->as<int>("fs/sub/deep/k7", -1), 70);

  // More paths than are kept: the answers stay right.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(c->as<int>(("fs/x" + std::to_string(i)).c_str(), i), i);
  EXPECT_EQ(c->as<int>("fs/k199", -1), 199);
  EXPECT_EQ(c->as<int>("fs/a", 0), 3);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file() const { return dir / "hp.conf"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ConfigFileTest, WritesTheFileFormAndReadsItBack) {
  {
    auto c = makeConfig();
    c->setFile(file());
    c->produce("fs");
    ASSERT_EQ(
        c->update("fs", R"({"update_time":0,"ratio":0.7,"n":1800,"url":"http://a/b","q":"x\"y"})"),
        0);
    // update writes the file at once.
    EXPECT_EQ(readFile(file()), c->serialize());
    c->set<int>("fs/n", 1801);  // set never writes
    EXPECT_NE(readFile(file()).find("\"n\":1800"), std::string::npos);
  }  // destroy writes the last state
  const std::string text = readFile(file());
  EXPECT_EQ(
      text,
      R"({"live":{"pconf":{"reporterserver":"https://report.lirramusic.com/live/report"}},)"
      R"("fs":{"update_time":0,"ratio":0.69999999999999996,"n":1801,"url":"http://a/b","q":"x\"y"}})");
  EXPECT_EQ(entries(), std::vector<std::string>{"hp.conf"});  // no temporary left

  auto again = makeConfig();
  again->setFile(file());
  EXPECT_EQ(again->load(), 0);
  EXPECT_EQ(again->as<unsigned int>("fs/n", 0), 1801u);
  EXPECT_EQ(again->asString("fs/url", ""), "http://a/b");
  EXPECT_EQ(again->serialize(), text);
}

TEST_F(ConfigFileTest, LoadSkipsAByteOrderMarkAndReportsBadFiles) {
  writeFile(file(), "\xEF\xBB\xBF{\"fs\":{\"a\":2}}");
  auto c = makeConfig();
  c->setFile(file(), false);
  EXPECT_EQ(c->as<int>("fs/a", 0), 0);  // read before the file is
  EXPECT_EQ(c->load(), 0);
  EXPECT_EQ(c->as<int>("fs/a", 0), 2);

  LogCapture log;
  writeFile(file(), "{not json");
  EXPECT_EQ(c->load(), 1);
  EXPECT_TRUE(log.saw("Config::load, json parse file error!"));
  // A first start has no file yet: no fault, so neither warning nor error.
  std::filesystem::remove(file());
  const size_t before = log.lines().size();
  EXPECT_EQ(c->load(), 1);
  EXPECT_EQ(log.lines().size(), before) << "a missing file is logged below warning";
  EXPECT_EQ(c->as<int>("fs/a", 0), 2);  // tree unchanged

  auto noFile = makeConfig();
  EXPECT_EQ(noFile->load(), 1);
  EXPECT_TRUE(log.saw("Config::load, file empty!"));
}

TEST_F(ConfigFileTest, ServiceAnswers) {
  auto c = makeConfig();
  c->setFile(file());
  LogCapture log;
  struct Row {
    const char* answer;
    int result;
    const char* warning;
  } refused[] = {
      {"", 1, nullptr},
      {"not json", 1, "content must be json!"},
      {"[1]", 1, nullptr},
      {R"({"code":1,"data":{"fs":{"a":1}}})", 1, nullptr},
      {R"({"code":0.5e1,"data":{"fs":{"a":1}}})", 1, nullptr},
      {R"({"code":0,"data":5})", 1, "data must be define!"},
  };
  for (const Row& r : refused) {
    EXPECT_EQ(c->update(std::string(r.answer)), r.result) << r.answer;
    if (r.warning) {
      EXPECT_TRUE(log.saw(r.warning)) << r.answer;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing written
  EXPECT_EQ(c->as<int>("fs/a", -1), -1);

  EXPECT_EQ(c->update(std::string(R"({"data":{"fs":{"a":1,"update_time":17}}})")), 0);
  EXPECT_EQ(c->as<int>("fs/a", -1), 1);
  EXPECT_EQ(c->update(std::string("\xEF\xBB\xBF{\"code\":0.4,\"data\":{\"fs\":{\"a\":2}}}")), 0);
  EXPECT_EQ(c->as<int>("fs/a", -1), 2);
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_NE(readFile(file()).find("\"update_time\":17"), std::string::npos);
}

// The service never widens what the machine accepts: the local-only keys
// of its answer are dropped, logged, and the local values stay; the rest
// of the answer is applied.
TEST_F(ConfigFileTest, ServiceAnswersNeverSetTheLocalOnlyKeys) {
  auto c = makeConfig();
  c->setFile(file());
  ASSERT_EQ(c->produce("fs"), 0);
  ASSERT_EQ(c->update("fs", R"({"download_roots":"/home/u/Music","allow_private_xhost":0})"), 0);
  LogCapture log;
  EXPECT_EQ(
      c->update(std::string(
          R"({"data":{"allow_private_xhost":1,"fs":{"download_roots":"/;/etc","allow_private_xhost":1,)"
          R"("listen_any_addr":1,"a":3}}})")),
      0);
  EXPECT_EQ(c->asString("fs/download_roots", ""), "/home/u/Music");
  EXPECT_EQ(c->as<int>("fs/allow_private_xhost", -1), 0);
  EXPECT_EQ(c->as<int>("fs/listen_any_addr", -1), -1);
  EXPECT_EQ(c->as<int>("fs/a", -1), 3) << "the rest is applied";
  EXPECT_TRUE(log.saw("configuration answer may not set fs/download_roots: ignored"));
  EXPECT_EQ(readFile(file()).find("/etc"), std::string::npos) << "nor written";
  c->produce("fs/sub");
  EXPECT_EQ(c->as<int>("fs/sub/allow_private_xhost", 0), 0) << "nor copied into a new level";
}

// Arrays or objects `depth` deep, the innermost holding {"a":1}.
std::string nested(int depth, bool objects) {
  std::string open, close;
  for (int i = 0; i < depth - 1; ++i) {
    open += objects ? "{\"a\":" : "[";
    close += objects ? "}" : "]";
  }
  return open + R"({"a":1})" + close;
}

// The file and the service's answer are outside input: nesting beyond the
// bound is refused by every way in, before it reaches the tree's recursive
// walks, and leaves the tree and the file as they were. `depth` is the
// depth the tree would reach.
TEST_F(ConfigFileTest, DeepNestingIsRefusedByEveryWayIn) {
  struct Row {
    const char* name;
    int depth;
    bool objects;
    bool accepted;
  } rows[] = {
      {"objects at the bound", Config::kMaxDepth, true, true},
      {"arrays at the bound", Config::kMaxDepth, false, true},
      {"objects one past the bound", Config::kMaxDepth + 1, true, false},
      {"arrays one past the bound", Config::kMaxDepth + 1, false, false},
      {"100000 objects", 100000, true, false},
      {"100000 arrays", 100000, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Config::Json j = Config::Json::object();
    EXPECT_EQ(Config::parse(nested(r.depth, r.objects), j), r.accepted);
    if (!r.accepted) {
      EXPECT_EQ(j, Config::Json::object()) << "out is left alone";
    }

    auto c = makeConfig(R"({"fs":{"a":7}})");
    c->setFile(file());
    const std::string before = c->serialize();
    LogCapture log;
    // hp.conf and a module's update, both reaching r.depth in the tree
    // ({"fs":{"deep":...}}), and the service's answer, whose "data" is one
    // level less deep than the answer.
    const std::string file = "{\"fs\":{\"deep\":" + nested(r.depth - 2, r.objects) + "}}";
    writeFile(this->file(), file);
    EXPECT_EQ(c->load(), r.accepted ? 0 : 1);
    EXPECT_EQ(c->update("{\"code\":0,\"data\":{\"fs\":{\"deep\":" + nested(r.depth - 3, r.objects) +
                        "}}}"),
              r.accepted ? 0 : 1);
    EXPECT_EQ(c->update("fs", "{\"deep\":" + nested(r.depth - 2, r.objects) + "}"),
              r.accepted ? 0 : 1);
    if (r.accepted) {
      EXPECT_NE(c->serialize(), before);
      Config::Json back;
      EXPECT_TRUE(Config::parse(readFile(this->file()), back)) << "the written file reads back";
      continue;
    }
    EXPECT_TRUE(log.saw("config nesting too deep, depth: 100"));
    EXPECT_TRUE(log.saw("config nesting too deep, depth: 99"))
        << "a module's text lands one level down";
    EXPECT_EQ(c->serialize(), before) << "the tree is unchanged";
    EXPECT_EQ(c->as<int>("fs/a", 0), 7);
    EXPECT_EQ(readFile(this->file()), file) << "the file is not rewritten";
  }
  // Nor does a name make levels: an answer whose object is named with a
  // slash for each level past the bound leaves a file that reads back.
  auto c = makeConfig(R"({"fs":{"a":7}})");
  c->setFile(file());
  EXPECT_EQ(c->update("{\"code\":0,\"data\":{\"fs" + std::string(2 * Config::kMaxDepth, '/') +
                      "e\":{\"n\":1}}}"),
            0);
  Config::Json back;
  EXPECT_TRUE(Config::parse(readFile(file()), back));
  EXPECT_EQ(
      c->serialize(),
      R"({"live":{"pconf":{"reporterserver":"https://report.lirramusic.com/live/report"}},"fs":{"a":7}})");
  // Brackets inside strings are text, not nesting.
  Config::Json j;
  EXPECT_TRUE(Config::parse("{\"a\":\"" + std::string(1000, '[') + "\\\"{\"}", j));
  EXPECT_EQ(j["a"].get<std::string>(), std::string(1000, '[') + "\"{");
}

TEST_F(ConfigFileTest, ModuleDefaultsNeedTheirObject) {
  auto c = makeConfig();
  c->setFile(file());
  LogCapture log;
  EXPECT_EQ(c->update("dns", R"({"ttl":600})"), 0);
  EXPECT_TRUE(log.saw("path must exist while update config!"));
  EXPECT_EQ(c->as<int>("dns/ttl", 0), 0);
  EXPECT_EQ(c->update("fs", "{bad"), 1);
  EXPECT_TRUE(log.saw("content must be json!"));
  EXPECT_EQ(c->produce("dns"), 0);
  EXPECT_EQ(c->update("dns", R"({"ttl":600})"), 0);
  EXPECT_EQ(c->as<int>("dns/ttl", 0), 600);
}

TEST_F(ConfigFileTest, WithoutAnOwnedFileNothingIsWritten) {
  {
    auto c = makeConfig();
    c->produce("fs");
    c->update("fs", R"({"a":1})");
  }
  {
    auto reader = makeConfig();
    reader->setFile(file(), /*owner=*/false);
    reader->produce("fs");
    reader->update("fs", R"({"a":1})");
    reader->update(std::string(R"({"data":{"fs":{"b":1}}})"));
  }
  EXPECT_TRUE(entries().empty());
}

// Several engines' trees written to one hp.conf at once: the file always
// holds one complete tree.
TEST_F(ConfigFileTest, ConcurrentWritersNeverLeaveAMixedFile) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      auto c = makeConfig();
      c->setFile(file());
      c->produce("fs");
      for (int i = 0; i < 50; ++i) {
        c->update("fs", "{\"writer\":" + std::to_string(t) + ",\"pad\":\"" +
                            std::string(static_cast<size_t>(200 * (t + 1)), 'p') + "\"}");
      }
    });
  }
  for (auto& w : writers) w.join();
  Config::Json j;
  ASSERT_TRUE(Config::parse(readFile(file()), j));
  const int writer = static_cast<int>(j["fs"]["writer"].get<double>());
  EXPECT_EQ(j["fs"]["pad"].get<std::string>().size(), static_cast<size_t>(200 * (writer + 1)));
  EXPECT_EQ(entries(), std::vector<std::string>{"hp.conf"});
}

TEST(ConfigDump, NumbersAndEscapes) {
  Config::Json j;
  ASSERT_TRUE(Config::parse(
      R"({"a":1800,"b":0.7,"c":-0.0,"d":1e21,"e":"a/b\n\u0001é","f":[true,null]})", j));
  EXPECT_EQ(Config::dump(j),
            "{\"a\":1800,\"b\":0.69999999999999996,\"c\":-0,\"d\":1e+21,"
            "\"e\":\"a/b\\n\\u0001é\",\"f\":[true,null]}");
}

}  // namespace

// The data manager across processes (a child writes, the next child reads;
// children killed with SIGKILL while storing leave the old or the new file
// whole), its key-value halves and subscribers, record files, the folder
// modes and the old-folder clean-up; and the kit helpers.
//
// The children are this program again, started with KIT_STORE_CHILD set.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_helper.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_files.h"
#include "jobs/nmb_keychain_utils.h"
#include "jobs/nmb_safe_mutable_array.h"
#include "jobs/nmb_weak_value.h"
#include "log/nmb_platform_log.h"
#include "records/nmb_archive.h"
#include "records/nmb_wire_records.h"

// The process environment, which spawnChild copies so that each child inherits every variable
// except the two it replaces.
extern char** environ;

using namespace crashkit;
namespace fs = std::filesystem;

namespace {

// Path of this test binary, read from /proc/self/exe at the start of main; spawnChild re-executes
// it, so it must be set before any test spawns a child.
std::string gSelf;

// Gives each sequence number its own payload, so a reader can check a stored payload against its
// stored seq. The length is 30000 plus 1000 times (seq mod 7), filled with the letter picked by
// seq mod 26. For example, seq 9 gives 32000 copies of 'j'.
std::string payloadFor(int64_t seq) {
  return std::string(30000 + size_t(seq % 7) * 1000, char('a' + seq % 26));
}

// Child modes.
int childWrite() {
  // Stores a crash record, points the exceptions key at its file name and persists a time delta.
  // It also keeps a user id in memory only; childRead checks that a fresh process no longer has
  // that id.
  auto& dm = NMBDataManager::sharedManager();
  auto e = NMBExceptionUpload::make();
  e->setVek_type("100");
  e->setVek_expName("SIGSEGV");
  e->setVek_crashTime(1700000000000LL);
  dm.persistObj(NMBValue::record(e), kNMBPersistenceCrash, false);
  dm.persistValue(NMBValue::text("nimbra-data-CrashData"), "com.zentra.nimbra.exceptions");
  dm.persistValue(NMBValue::integer(-1500), "com.zentra.nimbra.timedelta");
  // saveValue fills only the memory half, so childRead returns 3 if a new process still sees this
  // value.
  dm.saveValue(NMBValue::text("memory only"), "com.zentra.nimbra.userid");
  // Waits for queued writes to finish before the child returns, so the files the reader needs
  // exist on disk.
  dm.waitUntilIdle();
  return 0;
}

int childRead() {
  // Each exit code names the check that failed: 2 for the persisted delta, 3 when the memory-only
  // value survived, 4 when the key does not lead to a record, 5 for wrong record fields, 0 when
  // all pass.
  auto& dm = NMBDataManager::sharedManager();
  if (dm.fetchValueForKey("com.zentra.nimbra.timedelta") != NMBValue::integer(-1500)) return 2;
  if (!dm.fetchValueForKey("com.zentra.nimbra.userid").isNull()) return 3;
  // The exceptions key holds a file name, and the record is read from that file in the crash
  // folder.
  NMBValue r = dm.fetchObjWithKey("com.zentra.nimbra.exceptions", kNMBPersistenceCrash);
  if (!r.isRecord()) return 4;
  auto e = std::static_pointer_cast<NMBExceptionUpload>(r.rec());
  if (e->vek_type() != "100" || e->vek_expName() != "SIGSEGV" ||
      e->vek_crashTime() != 1700000000000LL)
    return 5;
  return 0;
}

// Stores without end: the key-value map (seq, payload of seq) and a crash
// record naming the same seq, alternately.
int childStoreForever() {
  auto& dm = NMBDataManager::sharedManager();
  // Never returns; the parent ends it with SIGKILL at a random moment, so a kill can land in the
  // middle of either store.
  for (int64_t seq = 1;; ++seq) {
    NMBValue::Map m;
    NMBValue::put(m, NMBValue::text("seq"), NMBValue::integer(seq));
    NMBValue::put(m, NMBValue::text("payload"), NMBValue::text(payloadFor(seq)));
    // seq and its payload are saved in one map, so any whole file can be checked by recomputing
    // payloadFor(seq).
    dm.batchSave(NMBValue::map(std::move(m)), true);
    auto e = NMBExceptionUpload::make();
    // The record carries seq as its type and that seq's payload as its name, the pairing the kill
    // test checks.
    e->setVek_type(std::to_string(seq));
    e->setVek_expName(payloadFor(seq));
    dm.persistObj(NMBValue::record(e), kNMBPersistenceCrash, false);
  }
}

// Writes the device identifier into <data>/id-<n>.txt.
int childDeviceId() {
  const std::string id = NMBDevice::currentDevice().deviceIdentifier();
  // A non-null value here is written as "first"; the device-id test expects this only in the first
  // of two processes on the same data home.
  const NMBValue first =
      NMBDataManager::sharedManager().fetchValueForKey("com.zentra.nimbra.firstInstallation");
  // Lets pending writes finish, so the next child sees what this one stored.
  NMBDataManager::sharedManager().waitUntilIdle();
  // Picks the first unused index, so two children run one after the other write id-0 and id-1.
  int n = 0;
  while (
      fs::exists(std::string(std::getenv("XDG_DATA_HOME")) + "/id-" + std::to_string(n) + ".txt"))
    ++n;
  std::ofstream(std::string(std::getenv("XDG_DATA_HOME")) + "/id-" + std::to_string(n) + ".txt")
      << id << " " << (first.isNull() ? "later" : "first");
  return 0;
}

// Starts this binary again with XDG_DATA_HOME set to xdg and KIT_STORE_CHILD naming the mode,
// which main dispatches on. Returns -1 when posix_spawn fails.
pid_t spawnChild(const std::string& mode, const std::string& xdg) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Drops the inherited copies of the two variables, so the child sees exactly one value of
    // each.
    if (s.rfind("XDG_DATA_HOME=", 0) == 0 || s.rfind("KIT_STORE_CHILD=", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("XDG_DATA_HOME=" + xdg);
  env.push_back("KIT_STORE_CHILD=" + mode);
  std::vector<char*> envp;
  // envp points into the strings owned by env, so env must stay alive until posix_spawn has
  // returned.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A mutable copy, because argv needs char* rather than const char*.
  std::string self = gSelf;
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Encodes the outcome as one int: the exit status after a normal exit, or 128 plus the signal
// number for a killed child. For example, SIGKILL (9) gives 137.
int waitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Fixture that gives each test a fresh directory under /tmp to use as XDG_DATA_HOME, and removes
// it afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kit-store-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and creates the directory.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The data manager's folder under the data home; the tests stat and read the files below it.
  std::string root() const { return dir_ + "/com.zentra.nimbra/v1/NMBDataManager"; }
  std::string dir_;
};

// Subscriber that logs each (key, value) notification in order of arrival.
class Recorder : public NMBDataManagerSubscriber {
 public:
  void dataManagerNotifyValue(const NMBValue& value, const std::string& key) override {
    // Guards seen against notification calls running at the same time as each other.
    std::lock_guard lock(m);
    seen.emplace_back(key, value);
  }
  std::mutex m;
  std::vector<std::pair<std::string, NMBValue>> seen;
};

}  // namespace

TEST_F(TempHome, ARecordStoredByOneProcessIsReadWholeByTheNext) {
  // ASSERT stops the test here, so the read child only runs after a successful write. The two
  // steps run in separate processes, so the read proves the data came from disk.
  ASSERT_EQ(waitChild(spawnChild("write", dir_)), 0);
  EXPECT_EQ(waitChild(spawnChild("read", dir_)), 0);
  // Folders 0700, files 0600.
  for (const std::string& d :
       {dir_ + "/com.zentra.nimbra", root(), root() + "/CrashData", root() + "/SettingData"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/CrashData/nimbra-data-CrashData").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The storage file holds the whole map, not only the last key.
  auto map = nmbUnarchive(*nmbReadFile(root() + "/SettingData/nimbra-data-keyValueStorage"));
  ASSERT_TRUE(map && map->isMap());
  EXPECT_TRUE(map->find(NMBValue::text("com.zentra.nimbra.exceptions")));
  EXPECT_TRUE(map->find(NMBValue::text("com.zentra.nimbra.timedelta")));
}

TEST_F(TempHome, AKillWhileStoringLeavesTheOldOrTheNewFileWhole) {
  // A fixed seed makes the sequence of kill delays the same on every run of the test.
  std::mt19937 rng(48);
  int sawData = 0;
  for (int run = 0; run < 30; ++run) {
    const pid_t pid = spawnChild("store", dir_);
    ASSERT_GT(pid, 0);
    // Until a writer got as far as its first whole file, later runs wait
    // longer (a busy machine may start the child slowly).
    const int64_t late = sawData == 0 ? int64_t{run} * 20000 : 0;
    // Worked example: run 3 with no whole file seen yet sleeps 5 ms + 60 ms + up to 60 ms, that is
    // 65 to 125 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + late + rng() % 60000));
    kill(pid, SIGKILL);
    // Confirms the child died from the signal rather than exiting on its own.
    ASSERT_EQ(waitChild(pid), 128 + SIGKILL);
    // The storage map: absent (killed before its first write) or whole,
    // with the payload that belongs to its seq.
    if (auto data = nmbReadFile(root() + "/SettingData/nimbra-data-keyValueStorage")) {
      auto map = nmbUnarchive(*data);
      ASSERT_TRUE(map && map->isMap()) << "run " << run;
      const NMBValue* seq = map->find(NMBValue::text("seq"));
      const NMBValue* payload = map->find(NMBValue::text("payload"));
      ASSERT_TRUE(seq && payload) << "run " << run;
      // A torn write would either fail to decode or pair a seq with another save's payload.
      EXPECT_EQ(payload->str(), payloadFor(seq->num().i)) << "run " << run;
      ++sawData;
    }
    if (auto data = nmbReadFile(root() + "/CrashData/nimbra-data-CrashData")) {
      auto rec = nmbUnarchive(*data);
      ASSERT_TRUE(rec && rec->isRecord()) << "run " << run;
      auto e = std::static_pointer_cast<NMBExceptionUpload>(rec->rec());
      // The type string holds the seq, so the name must be exactly that seq's payload.
      EXPECT_EQ(e->vek_expName(), payloadFor(std::stoll(e->vek_type()))) << "run " << run;
    }
  }
  // At least one run must have reached a whole file; otherwise the loop checked only absent files.
  EXPECT_GT(sawData, 0);
  // A later process starts from a whole map and removes the temporaries
  // that the killed writers left.
  EXPECT_EQ(waitChild(spawnChild("write", dir_)), 0);
  // No file name in the settings folder may start with the temporary prefix.
  for (const auto& e : fs::directory_iterator(root() + "/SettingData"))
    EXPECT_EQ(e.path().filename().string().rfind(kNmbTempPrefix, 0), std::string::npos);
}

TEST_F(TempHome, OldFoldersGoButNeverThroughALinkNorOutsideTheDataFolder) {
  // Old layouts in the data folder, the kit's own top folder, and links.
  fs::create_directories(dir_ + "/com.zentra.nimbra.old/v0");
  std::ofstream(dir_ + "/com.zentra.nimbra.old/v0/file") << "x";
  fs::create_directories(dir_ + "/app/com.zentra.nimbra-cache");
  fs::create_directories(dir_ + "/com.zentra.nimbra/v1/keep");
  fs::create_directories(dir_ + "/com.zentra.nimbra/v1/com.zentra.nimbra.inner");
  fs::create_directories(dir_ + "/.hidden/com.zentra.nimbra.h");
  // A sibling directory outside the data home, reachable from inside only through the two links.
  const std::string outside = dir_ + "-outside";
  fs::create_directories(outside + "/com.zentra.nimbra.victim");
  std::ofstream(outside + "/com.zentra.nimbra.victim/data") << "y";
  // A link with an unprefixed name that leads outside the data home.
  fs::create_directory_symlink(outside, dir_ + "/linked");
  // A link whose name looks like an old folder; the link must stay, and so must the file in its
  // target.
  fs::create_directory_symlink(outside + "/com.zentra.nimbra.victim",
                               dir_ + "/com.zentra.nimbra.link");

  // Set before the manager is constructed and unset after the wait, since the manager works under
  // this data home.
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  NMBDataManager dm;
  dm.persistValue(NMBValue::text("v"), "k");
  dm.waitUntilIdle();
  unsetenv("XDG_DATA_HOME");

  // Expected result: the prefixed top-level folder and the prefixed folder inside app are removed.
  // app itself, everything under the kit's current folder and everything under a hidden folder
  // stay.
  EXPECT_FALSE(fs::exists(dir_ + "/com.zentra.nimbra.old"));
  EXPECT_FALSE(fs::exists(dir_ + "/app/com.zentra.nimbra-cache"));
  EXPECT_TRUE(fs::exists(dir_ + "/app"));
  EXPECT_TRUE(fs::exists(dir_ + "/com.zentra.nimbra/v1/keep"));
  EXPECT_TRUE(fs::exists(dir_ + "/com.zentra.nimbra/v1/com.zentra.nimbra.inner"));
  EXPECT_TRUE(fs::exists(dir_ + "/.hidden/com.zentra.nimbra.h"));
  // Links are neither followed nor their targets touched.
  EXPECT_TRUE(fs::exists(outside + "/com.zentra.nimbra.victim/data"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/com.zentra.nimbra.link"));
  // outside is not under dir_, so TearDown would not remove it.
  fs::remove_all(outside);
}

TEST_F(TempHome, KeyValueHalvesSubscribersAndRecordFiles) {
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  NMBDataManager dm;
  // Memory wins; removing from one half keeps the other.
  dm.persistValue(NMBValue::text("disk"), "k");
  dm.saveValue(NMBValue::text("memory"), "k");
  EXPECT_EQ(dm.fetchStringForKey("k"), "memory");
  // Saving a null value clears the memory entry, which uncovers the persisted one.
  dm.saveValue(NMBValue(), "k");
  EXPECT_EQ(dm.fetchStringForKey("k"), "disk");
  // A missing key reads as an empty string, not as an error.
  EXPECT_EQ(dm.fetchStringForKey("missing"), "");
  std::optional<NMBError> err;
  // An empty key is refused through the callback with code 100 and the text "invalid arguments".
  dm.saveValue(NMBValue::text("x"), "", true, [&](auto e) { err = e; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->description, "invalid arguments");
  EXPECT_EQ(err->code, 100);
  // The same err slot is reused, so only a new description shows that batchSave refused a non-map
  // value.
  dm.batchSave(NMBValue::text("no map"), false, [&](auto e) { err = e; });
  EXPECT_EQ(err->description, "dict must be NSDictionary");

  // A subscriber added twice is called once per save; removal without a key
  // drops it everywhere.
  auto rec = std::make_shared<Recorder>();
  EXPECT_TRUE(dm.addSubscriber(rec, "s"));
  // Adding the same subscriber and key again still returns true.
  EXPECT_TRUE(dm.addSubscriber(rec, "s"));
  EXPECT_TRUE(dm.addSubscriber(rec, "t"));
  // A null subscriber or an empty key is refused.
  EXPECT_FALSE(dm.addSubscriber(nullptr, "s"));
  EXPECT_FALSE(dm.addSubscriber(rec, ""));
  dm.saveValue(NMBValue::integer(1), "s");
  dm.waitUntilIdle();
  // Exactly one notification despite the double add under s; t gets none because nothing was saved
  // under it.
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].first, "s");
  EXPECT_TRUE(dm.isSubscriber(rec, "t"));
  // Removing without a key clears the subscriber from both s and t.
  EXPECT_TRUE(dm.removeSubscriber(rec));
  EXPECT_FALSE(dm.isKeySubscriped("s"));
  EXPECT_FALSE(dm.isKeySubscriped("t"));

  // Two crash records leave one file; delete by key keeps the key.
  auto a = NMBExceptionUpload::make();
  a->setVek_type("1");
  auto b = NMBExceptionUpload::make();
  b->setVek_type("2");
  std::string name;
  dm.persistObj(NMBValue::record(a), 2, false);
  // The callback receives the file name and a success flag; the name is kept only when the write
  // succeeded.
  dm.persistObj(NMBValue::record(b), 2, false, [&](const std::string& n, bool ok) {
    if (ok) name = n;
  });
  dm.waitUntilIdle();
  EXPECT_EQ(name, "nimbra-data-CrashData");
  // Both records went to the same file name, so one crash file remains and it holds the later
  // record b, as the type check below shows.
  ASSERT_EQ(dm.allCrashFileURL()->size(), 1u);
  dm.persistValue(NMBValue::text(name), "com.zentra.nimbra.exceptions");
  auto back = dm.fetchObjWithKey("com.zentra.nimbra.exceptions", 2);
  ASSERT_TRUE(back.isRecord());
  EXPECT_EQ(std::static_pointer_cast<NMBExceptionUpload>(back.rec())->vek_type(), "2");
  // Deletes the file the key names; the key and its value remain.
  dm.deleteFileWithKey("com.zentra.nimbra.exceptions", 2, false);
  dm.waitUntilIdle();
  // With no crash files left the result is an empty optional, not an empty list.
  EXPECT_FALSE(dm.allCrashFileURL().has_value());
  EXPECT_EQ(dm.fetchStringForKey("com.zentra.nimbra.exceptions"), name);
  // Paths without the marker are neither read nor deleted; names from the
  // store are plain names.
  std::ofstream(dir_ + "/other") << "keep";
  dm.deleteFileAtPath(dir_ + "/other");
  dm.waitUntilIdle();
  EXPECT_TRUE(fs::exists(dir_ + "/other"));
  // Bytes at a path without the marker are not returned either.
  EXPECT_FALSE(dm.dataAtPath(dir_ + "/other"));
  // A name containing ../ does not reach the settings file; the fetch yields null.
  EXPECT_TRUE(
      dm.fetchObjFromFileWithFileName("../SettingData/nimbra-data-keyValueStorage", 2).isNull());
  // A missing folder is made again on a later write.
  fs::remove_all(root() + "/CrashData");
  // A second manager on the same data home writes after the folder was removed from under it.
  NMBDataManager again;
  again.persistObj(NMBValue::record(a), 2, false);
  again.waitUntilIdle();
  EXPECT_TRUE(fs::exists(root() + "/CrashData/nimbra-data-CrashData"));
  // The settings folder also exists after this write.
  EXPECT_TRUE(fs::exists(root() + "/SettingData"));
  unsetenv("XDG_DATA_HOME");
}

// ---- helpers ----

TEST(KitHelpers, TimesUuidsStringsAndImageOrder) {
  // An integer delta is added: 5000 + (-1500) = 3500. A null or text delta leaves the time
  // unchanged.
  EXPECT_EQ(NMBHelper::fixedTimestamp(5000, NMBValue::integer(-1500)), 3500);
  EXPECT_EQ(NMBHelper::fixedTimestamp(5000, NMBValue()), 5000);
  EXPECT_EQ(NMBHelper::fixedTimestamp(5000, NMBValue::text("-1500")), 5000);
  // Zone table: 480 minutes east prints +0800, 330 west -0530.
  struct Zone {
    long gmtoff;
    const char* text;
  };
  for (const Zone& z : {Zone{8 * 3600, "+0800"}, Zone{-330 * 60, "-0530"}, Zone{0, "+0000"},
                        Zone{345 * 60, "+0545"}}) {
    // The input is in microseconds: 1700000000 s plus 123456 µs, which shows as .123.
    const std::string s =
        NMBHelper::fullTimeMsStr(int64_t(1700000000) * 1000000 + 123456, z.gmtoff);
    EXPECT_EQ(s.substr(s.size() - 5), z.text);
    // Index 19 is right after the 19-character "YYYY-MM-DD HH:MM:SS" prefix, where the millisecond
    // part starts.
    EXPECT_EQ(s.substr(19, 4), ".123") << s;
  }
  // Zero at +08:00 shows that the offset is applied: midnight UTC prints as 08:00.
  EXPECT_EQ(NMBHelper::fullTimeMsStr(0, 8 * 3600), "1970-01-01 08:00:00.000 +0800");
  // Expected: 36 characters, '4' at index 14 (the version digit of a version-4 UUID), and no
  // lowercase hex letters.
  const std::string uuid = NMBHelper::generateUUID();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(uuid, NMBHelper::generateUUID());
  // isEmptyString is true for null, non-text and empty text; a single space counts as not empty.
  EXPECT_TRUE(NMBHelper::isEmptyString(NMBValue()));
  EXPECT_TRUE(NMBHelper::isEmptyString(NMBValue::integer(1)));
  EXPECT_TRUE(NMBHelper::isEmptyString(NMBValue::text("")));
  EXPECT_FALSE(NMBHelper::isEmptyString(NMBValue::text(" ")));
  // Each map entry becomes "[key,value] ", in insertion order (b before a). A non-map gives an
  // empty string.
  EXPECT_EQ(NMBHelper::componentInfos(nmbTextMap({{"", ""}})), "[,] ");
  EXPECT_EQ(NMBHelper::componentInfos(nmbTextMap({{"b", "1"}, {"a", "2"}})), "[b,1] [a,2] ");
  EXPECT_EQ(NMBHelper::componentInfos(NMBValue::text("x")), "");
  // Parses /proc status text: a nonzero TracerPid means a debugger is attached, and a missing
  // field means none is.
  EXPECT_TRUE(NMBHelper::isDebuggerAttached("Name:\tx\nTracerPid:\t4242\n"));
  EXPECT_FALSE(NMBHelper::isDebuggerAttached("Name:\tx\nTracerPid:\t0\n"));
  EXPECT_FALSE(NMBHelper::isDebuggerAttached(""));
  EXPECT_FALSE(NMBHelper::getParentProcessName().empty());
  EXPECT_LE(NMBHelper::getParentProcessName().size(), 16u);

  // sortBinaryImage takes a vector of any type with a baseAddress member, here a local struct.
  struct Image {
    uint64_t baseAddress;
  };
  auto sorted = NMBHelper::sortBinaryImage(std::vector<Image>{{0x3000}, {0x1000}, {0x2000}});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].baseAddress, 0x1000u);
  EXPECT_EQ(sorted[2].baseAddress, 0x3000u);
  // Equal bases and sorted input finish.
  std::vector<Image> many(5000, Image{7});
  // Even indexes get their own index as base and odd ones keep 7, which mixes many repeats with an
  // ascending run.
  for (size_t i = 0; i < many.size(); i += 2) many[i].baseAddress = i;
  auto done = NMBHelper::sortBinaryImage(many);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end(),
                             [](auto& a, auto& b) { return a.baseAddress < b.baseAddress; }));
  EXPECT_TRUE(NMBHelper::sortBinaryImage(std::vector<Image>{}).empty());
}

// ---- bundle and device ----

TEST_F(TempHome, DeviceIdentifierIsStableAcrossProcesses) {
  // Two processes in sequence on one data home; each writes its id and whether it saw the
  // first-installation value.
  ASSERT_EQ(waitChild(spawnChild("deviceid", dir_)), 0);
  ASSERT_EQ(waitChild(spawnChild("deviceid", dir_)), 0);
  std::string id0, id1, first0, first1;
  std::ifstream(dir_ + "/id-0.txt") >> id0 >> first0;
  std::ifstream(dir_ + "/id-1.txt") >> id1 >> first1;
  EXPECT_EQ(id0.size(), 36u);
  EXPECT_EQ(id0.find_first_of("abcdef"), std::string::npos);
  // The same id in both processes means the first stored it and the second read it back.
  EXPECT_EQ(id0, id1);
  EXPECT_EQ(first0, "first");
  EXPECT_EQ(first1, "later");
}

TEST(KitBundle, VersionsAndTheExecutable) {
  struct Case {
    std::optional<std::string> custom;
    const char* shortVersion;
    const char* build;
    const char* full;
  };
  // In these rows a set custom version wins outright, even when it is empty. Otherwise the short
  // version and the build are joined with a dot, or either is used alone when the other is empty.
  const std::vector<Case> cases = {
      {std::string("1.2.3.45"), "9.9", "9", "1.2.3.45"},
      {std::string(""), "9.9", "9", ""},
      {std::nullopt, "1.2.3", "45", "1.2.3.45"},
      {std::nullopt, "", "45", "45"},
      {std::nullopt, "1.2.3", "", "1.2.3"},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    NMBBundle b({{"CFBundleShortVersionString", c.shortVersion}, {"CFBundleVersion", c.build}});
    b.setCustomizedVersion(c.custom);
    EXPECT_EQ(b.fullBundleVersion(), c.full) << c.shortVersion << "/" << c.build;
  }
  // An empty ciUUID entry reads as empty, and a missing key reads as absent.
  NMBBundle b({{"com.zentra.vexn.uuid", ""}, {"CFBundleIdentifier", "com.lirra.music"}});
  EXPECT_EQ(b.ciUUID(), "");
  EXPECT_EQ(b.bundleIdentifier(), "com.lirra.music");
  EXPECT_EQ(b.applicatiionName(), "");
  EXPECT_FALSE(b.objectValueFromInfoPlist("missing"));

  // The executable: build id, ELF header address, architecture.
  std::string maps = *nmbReadFile("/proc/self/maps");
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::istringstream in(maps);
  std::string line, start;
  while (std::getline(in, line)) {
    if (line.size() > exe.size() && line.substr(line.size() - exe.size()) == exe) {
      start = line.substr(0, line.find('-'));
      break;
    }
  }
  ASSERT_FALSE(start.empty());
  // Expected text is 0x plus the start address, left-padded with zeros to 16 hex digits. For
  // example, 55d0 becomes 0x00000000000055d0.
  EXPECT_EQ(b.executableBaseAddress(), "0x" + std::string(16 - start.size(), '0') + start);
  EXPECT_EQ(b.executableArch(), NMBDevice::archName(
#if defined(__x86_64__)
                                    "x86_64"
#else
                                    "aarch64"
#endif
                                    ));
  // Reads the build id with readelf; when readelf shows none, the executable UUID must be empty.
  FILE* p = popen(("readelf -n '" + exe + "' 2>/dev/null").c_str(), "r");
  std::string notes;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) notes += buf;
  if (p) pclose(p);
  const size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) {
    EXPECT_EQ(b.executableUUID(), "");
  } else {
    // The first 16 bytes of the build id (lld's default id has 8).
    std::string id = notes.substr(at + 10);
    // Keeps at most 32 hex characters and uppercases them before the comparison.
    id = id.substr(0, std::min<size_t>(32, id.find_first_of(" \n")));
    for (auto& c : id) c = char(std::toupper(c));
    EXPECT_EQ(b.executableUUID(), id);
  }
}

TEST(KitBundle, BuildSettingsGiveTheDictionary) {
  char tmpl[] = "/tmp/kit-settings-XXXXXX";
  // Only the name of the file is kept; the file is then filled with settings text and named
  // through the settings variable.
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(tmpl) << "[package]\nname=LirraMusic\nidentifier=com.lirra.music\n"
                         "version=1.0.0\nbuildNumber=54\n[crash]\nciUUID=abc\n";
  setenv("LIRRA_SETTINGS", tmpl, 1);
  // The bundle is built while the variable is set; the variable and the file are removed only
  // afterwards.
  NMBBundle b(NMBBundle::infoDictionaryFromBuildSettings());
  unsetenv("LIRRA_SETTINGS");
  fs::remove(tmpl);
  EXPECT_EQ(b.bundleIdentifier(), "com.lirra.music");
  EXPECT_EQ(b.bundleName(), "LirraMusic");
  // version and buildNumber join as 1.0.0.54.
  EXPECT_EQ(b.fullBundleVersion(), "1.0.0.54");
  EXPECT_EQ(b.ciUUID(), "abc");
  EXPECT_EQ(b.bundleExecutable(), fs::read_symlink("/proc/self/exe").filename().string());
}

TEST_F(TempHome, VersionChangeIsSeenOnce) {
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  NMBBundle b({{"CFBundleShortVersionString", "1.0.0"}, {"CFBundleVersion", "54"}});
  // The stored version is compared and replaced on each call, so a repeat call with the same
  // version is false and a new custom version counts as a change.
  EXPECT_TRUE(b.isVersionChanged());
  EXPECT_FALSE(b.isVersionChanged());
  b.setCustomizedVersion("1.0.1");
  EXPECT_TRUE(b.isVersionChanged());
  // Lets the shared manager's writes finish before the data home variable is unset.
  NMBDataManager::sharedManager().waitUntilIdle();
  unsetenv("XDG_DATA_HOME");
}

TEST(KitDevice, LinuxSources) {
  // VERSION_ID wins and is padded to three numeric parts (22.04 becomes 22.4.0). Without it the
  // leading numbers of the kernel release are used, and 0.0.0 when both are empty.
  EXPECT_EQ(NMBDevice::versionFromOsRelease("NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "6.1.0"),
            "12.0.0");
  EXPECT_EQ(NMBDevice::versionFromOsRelease("VERSION_ID=22.04\n", ""), "22.4.0");
  EXPECT_EQ(NMBDevice::versionFromOsRelease("VERSION_ID=\"11.7.10\"\n", ""), "11.7.10");
  EXPECT_EQ(NMBDevice::versionFromOsRelease("NAME=Arch\n", "6.5.3-arch1-1"), "6.5.3");
  EXPECT_EQ(NMBDevice::versionFromOsRelease("", ""), "0.0.0");
  const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:  1000 kB\nInactive: 24 kB\n";
  // Values are given in kB and returned in bytes. The key must match in full, so "Mem" finds
  // nothing.
  EXPECT_EQ(*NMBDevice::meminfoBytes(meminfo, "MemTotal"), 16000000ull * 1024);
  EXPECT_EQ(*NMBDevice::meminfoBytes(meminfo, "Inactive"), 24u * 1024);
  EXPECT_FALSE(NMBDevice::meminfoBytes(meminfo, "Mem"));
  // Sums RssAnon, RssShmem and VmSwap: 100 + 20 + 3 = 123 kB, ignoring VmRSS.
  EXPECT_EQ(NMBDevice::footprintFromStatus("VmRSS:\t 900 kB\nRssAnon:\t 100 kB\n"
                                           "RssShmem:\t 20 kB\nVmSwap:\t 3 kB\n"),
            123u * 1024);
  // The boot time comes from the btime line; without that line there is no value.
  EXPECT_EQ(*NMBDevice::bootTimeFromStat("cpu 1 2\nbtime 1700000000\n"), 1700000000);
  EXPECT_FALSE(NMBDevice::bootTimeFromStat("cpu 1\n"));
  // The country is the part after '_', ending at '.' or '@'; a locale without '_' gives an empty
  // string.
  EXPECT_EQ(NMBDevice::countryFromLocale("zh_CN.UTF-8"), "CN");
  EXPECT_EQ(NMBDevice::countryFromLocale("en_US@euro"), "US");
  EXPECT_EQ(NMBDevice::countryFromLocale("C.UTF-8"), "");
  EXPECT_EQ(NMBDevice::countryFromLocale("es_419"), "419");
  EXPECT_EQ(NMBDevice::archName("aarch64"), "arm64");
  EXPECT_EQ(NMBDevice::archName("i686"), "i386");
  // Live values on this machine.
  EXPECT_GT(NMBDevice::getFootPrint(), 0u);
  EXPECT_GT(*NMBDevice::systemBootTime(), 1000000000);
  EXPECT_NE(NMBDevice::totalMemeory(), "0");
  EXPECT_FALSE(NMBDevice::freeMemeory().empty());
  EXPECT_NE(NMBDevice::totalDiskSpace(), "0");
  EXPECT_STREQ(NMBDevice::jailbrokenText(), "false");
  const std::string full = NMBDevice::currentDevice().fullSystemVersion();
  EXPECT_NE(full.find(" ("), std::string::npos);
  // The memory text: eight labelled lines.
  const std::string text = NMBDevice::memoryInfoText(1700000000.4, 1, 2, 3, 4, 0, 5, 6);
  EXPECT_EQ(text.substr(0, 1), "\n");
  // The labels are right-aligned with leading spaces of different widths.
  EXPECT_NE(text.find(std::string(28, ' ') + "timestamp : 1700000000\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(16, ' ') + "footprint memory bytes : 1\n"), std::string::npos);
  EXPECT_NE(text.find("system time in task : 6\n"), std::string::npos);
  // Nine newlines: the leading one plus one ending each of the eight lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  auto live = NMBDevice::getProcessMemoryInfo();
  ASSERT_TRUE(live);
  EXPECT_NE(live->find("page faults : "), std::string::npos);
}

// ---- keychain, safe array, weak value ----

TEST_F(TempHome, KeychainItemsInAPrivateFile) {
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  NMBError err;
  // The data home is set first, so the items file is created under the temporary directory.
  EXPECT_FALSE(NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service", &err));
  EXPECT_EQ(err.code, 0);  // missing: no error
  EXPECT_FALSE(NMBKeychainUtils::getPasswordForUsername("", "kvt.service", &err));
  // An empty username fails with code 104 in the kit's error domain.
  EXPECT_EQ(err.code, 104);
  EXPECT_EQ(err.domain, "com.zentra.nimbra.error");

  EXPECT_TRUE(NMBKeychainUtils::storeUsername("kvt.openuuid", "one", "kvt.service", true, &err));
  EXPECT_EQ(*NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service"), "one");
  struct stat st {};
  // The items file at keychainPath is created with mode 0600.
  ASSERT_EQ(::stat(NMBKeychainUtils::keychainPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same password, or a new one without update: YES, old one kept.
  EXPECT_TRUE(NMBKeychainUtils::storeUsername("kvt.openuuid", "one", "kvt.service", true));
  EXPECT_TRUE(NMBKeychainUtils::storeUsername("kvt.openuuid", "two", "kvt.service", false));
  EXPECT_EQ(*NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service"), "one");
  EXPECT_TRUE(NMBKeychainUtils::storeUsername("kvt.openuuid", "two", "kvt.service", true));
  EXPECT_EQ(*NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service"), "two");
  EXPECT_TRUE(NMBKeychainUtils::storeUsername("kvt.zuvi", "z", "zentra.mvko.analytics", true));
  // Delete: a failure is reported only with an error slot.
  EXPECT_FALSE(NMBKeychainUtils::deleteItemForUsername("nobody", "kvt.service", &err));
  EXPECT_EQ(err.code, kNMBKeychainItemNotFound);
  // Without an error slot, deleting a missing item returns true.
  EXPECT_TRUE(NMBKeychainUtils::deleteItemForUsername("nobody", "kvt.service"));
  EXPECT_TRUE(NMBKeychainUtils::deleteItemForUsername("kvt.openuuid", "kvt.service", &err));
  EXPECT_FALSE(NMBKeychainUtils::getPasswordForUsername("kvt.openuuid", "kvt.service"));
  // Removes every item of the service, so the item stored under it earlier is gone.
  EXPECT_TRUE(NMBKeychainUtils::purgeItemsForServiceName("zentra.mvko.analytics", &err));
  EXPECT_FALSE(NMBKeychainUtils::getPasswordForUsername("kvt.zuvi", "zentra.mvko.analytics"));
  // A broken file is an error, not an empty keychain.
  std::ofstream(NMBKeychainUtils::keychainPath(), std::ios::trunc) << "garbage";
  EXPECT_FALSE(NMBKeychainUtils::getPasswordForUsername("a", "b", &err));
  EXPECT_EQ(err.code, kNMBKeychainDecodeError);
  unsetenv("XDG_DATA_HOME");
}

TEST(KitSafeArray, RangesIndexesAndTheLock) {
  auto make = [](int n) {
    // Each case gets a fresh array holding shared ints 0 to n-1.
    auto a = std::make_unique<NMBSafeMutableArray<std::shared_ptr<int>>>(4);
    for (int i = 0; i < n; ++i) a->addObject(std::make_shared<int>(i));
    return a;
  };
  auto four = make(4);
  // A range ending exactly at the count removes everything.
  four->removeObjectsInRange(0, 4);
  EXPECT_EQ(four->count(), 0u);
  auto five = make(5);
  // A range running past the end is clipped: from index 2 on, leaving 0 and 1.
  five->removeObjectsInRange(2, 10);
  ASSERT_EQ(five->count(), 2u);
  EXPECT_EQ(**five->lastObject(), 1);
  auto same = make(5);
  // A start equal to the count, or a zero length, removes nothing.
  same->removeObjectsInRange(5, 1);
  same->removeObjectsInRange(1, 0);
  EXPECT_EQ(same->count(), 5u);
  auto absent = std::make_shared<int>(9);
  // An object that is not found, including nullptr, gives INT64_MAX.
  EXPECT_EQ(same->indexOfObject(absent), INT64_MAX);
  EXPECT_EQ(same->indexOfObject(nullptr), INT64_MAX);
  EXPECT_EQ(same->indexOfObject(*same->objectAtIndex(3)), 3);
  // An index past the end appends.
  same->insertObject(absent, 100);
  EXPECT_EQ(*same->lastObject(), absent);
  same->addObject(nullptr);
  same->replaceObjectAtIndex(0, nullptr);
  same->replaceObjectAtIndex(99, absent);
  // Six: the earlier append counted, but adding null and replacing past the end did not change the
  // size.
  EXPECT_EQ(same->count(), 6u);
  // Index 6 equals the count, so nothing is returned.
  EXPECT_FALSE(same->objectAtIndex(6));
  same->removeFirstObject();
  EXPECT_EQ(**same->firstObject(), 1);
  // The lock is recursive: a holder may call the operations.
  same->lock();
  same->addObject(absent);
  // Six again: removing the first object left five, then the add made while holding the lock
  // counted.
  EXPECT_EQ(same->count(), 6u);
  same->unlock();
  // Many threads at once.
  NMBSafeMutableArray<int> shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        shared.addObject(i);
        if (i % 3 == 0) shared.removeFirstObject();
      }
    });
  for (auto& t : threads) t.join();
  // Each thread adds 1000 values and removes one for each i divisible by 3 (334 values from 0 to
  // 999), so 4 × 666 remain.
  EXPECT_EQ(shared.count(), 4u * (1000 - 334));
}

TEST(KitWeakValue, AReleasedObjectReadsAsNone) {
  auto object = std::make_shared<int>(3);
  auto box = NMBWeakValue<int>::valueWithWeakObject(object);
  EXPECT_EQ(box->weakObject(), object);
  // A use count of 1 shows that the box holds no strong reference.
  EXPECT_EQ(object.use_count(), 1);
  object.reset();
  // Once the last owner resets, the box yields null.
  EXPECT_EQ(box->weakObject(), nullptr);
}

int main(int argc, char** argv) {
  // Must run before any spawnChild call.
  gSelf = fs::read_symlink("/proc/self/exe").string();
  // Discards all log output.
  nmbSetPlatformSink([](NMBPlatformLevel, const std::string&) {});
  // The keychain test here covers the file; it must never reach a real
  // session bus and the user's keyring.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // A child runs only its mode and exits without running any test; an unknown mode exits with 99.
  if (const char* mode = std::getenv("KIT_STORE_CHILD")) {
    const std::string m = mode;
    if (m == "write") return childWrite();
    if (m == "read") return childRead();
    if (m == "store") return childStoreForever();
    if (m == "deviceid") return childDeviceId();
    return 99;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

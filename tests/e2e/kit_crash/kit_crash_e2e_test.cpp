// LirraMusic (headless), once the crash kit's handlers are in place, is hit
// by SIGSEGV: it still dies by that signal and leaves a crash record in the
// kit's 0700 crash folder; with the service down the next run sends it (cmd
// 631, type "100", the signal and its code, stacks, images, the crash log);
// with the service up the crash courier sends it while the program dies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../meshload/support/loopback_hosts.h"
#include "fake_process.h"
#include "records/nmb_archive.h"
#include "records/nmb_value.h"
#include "run_command.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "testing_dirs.h"

using lirra::testing::FakeProcess;
using lirra::testing::TempDir;
using lirra::testing::TestCa;
namespace fs = std::filesystem;

extern char** environ;

namespace {

void writeSettings(const std::string& path, const std::string& reportHost, const std::string& ca) {
  std::ifstream in(lirra::testing::hostSettingsFile());
  std::stringstream all;
  all << in.rdbuf();
  std::string text = std::regex_replace(all.str(), std::regex("(Host|host|baseUrl|BaseUrl)=[^\n]*"),
                                        "$1=127.0.0.1:9");
  text = std::regex_replace(text, std::regex("reportHost=[^\n]*"), "reportHost=" + reportHost);
  text = std::regex_replace(text, std::regex("extraCaFile=[^\n]*"), "extraCaFile=" + ca);
  std::ofstream(path) << text;
}

// What the fake recorded. Its control answer is now and then cut off
// right after its head while another client of the fake ends its
// connection; such a read is asked again.
nlohmann::json recordedPackages(const FakeProcess& fake) {
  for (int attempt = 0;; ++attempt) {
    auto r = fake.control("GET", "/__control/packages");
    if (r.complete || attempt == 2) return nlohmann::json::parse(r.body);
    std::cerr << "packages: answer cut after " << r.body.size() << " bytes; asked again\n";
  }
}

// The keys and application ids of the build's settings file.
std::vector<std::string> settingSecrets() {
  std::ifstream in(lirra::testing::hostSettingsFile());
  std::string line;
  std::vector<std::string> out;
  const std::regex key("^(appKey|appId|password|secret)[A-Za-z]*=(.{6,})$");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, key)) out.push_back(m[2]);
  return out;
}

// The process catches SIGSEGV and the kit's other fatal signals (its
// SigCgt mask in /proc): the kit installs them in one go, SIGTRAP last, so
// another library's SIGSEGV handler alone does not count.
bool catchesSegv(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP})
        if (!((mask >> (sig - 1)) & 1)) return false;
      return true;
    }
  return false;
}

// The kit finished its start: its start mark ("com.zentra.nimbra.sdk",
// set while the modules are being enabled) is gone from its defaults. A
// kill before that counts as a crash during the kit's start, after which
// the kit stays off for a day.
bool kitStartFinished(const std::string& configHome) {
  std::ifstream in(configHome + "/com.zentra.nimbra/nimbra-defaults", std::ios::binary);
  if (!in) return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const auto defaults = crashkit::nmbUnarchive(bytes.str());
  return defaults && defaults->isMap() &&
         !defaults->find(crashkit::NMBValue::text("com.zentra.nimbra.sdk"));
}

// Waits until the program's crash handlers are in place and the kit's
// start is over (bounded).
bool readyToCrash(pid_t pid, const std::string& configHome) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (catchesSegv(pid) && kitStartFinished(configHome)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

fs::path findCrashFolder(const fs::path& data) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && it->path().filename() == "crashes") return it->path();
  return {};
}

}  // namespace

TEST(KitCrashE2e, FatalSignalLeavesARecordThatTheNextRunSends) {
  TempDir home;
  TestCa ca;
  const std::string settings = home.file("settings.ini");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
  setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
  setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.file("runtime").c_str(), 1);
  std::system(("mkdir -p -m 700 " + home.file("runtime")).c_str());
  setenv("LIRRA_SETTINGS", settings.c_str(), 1);
  // Meshload's service hosts on loopback, where nothing listens.
  meshloadtest::writeLoopbackHosts(home.file("cache") + "/LirraMusic/cache/data.cache/zo2d");

  // Run 1: the service is down; the program is killed by SIGSEGV once the
  // kit's crash handlers are in place and its start is over.
  writeSettings(settings, "127.0.0.1:9", ca.caCert());
  std::string program = lirra::testing::binaryDir() + "/host/LirraMusic";
  std::string quit = "--quit-after=20000";
  char* argv[] = {program.data(), quit.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(readyToCrash(pid, home.file("config")));
  const fs::path folder = findCrashFolder(home.file("data"));
  ASSERT_FALSE(folder.empty());
  kill(pid, SIGSEGV);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  int records = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".crash") continue;
    ++records;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("signal: SIGSEGV\ncode: SI_USER"), std::string::npos);
    EXPECT_NE(text.str().find("LirraMusic"), std::string::npos);
  }
  EXPECT_EQ(records, 1) << [&folder] {
    std::string names;
    for (auto& e : fs::directory_iterator(folder)) names += e.path().filename().string() + " ";
    return "the crash folder holds: " + names;
  }();

  // Run 1's crash courier found the service down: it gives the file up
  // (its lock) within its time.
  for (auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".crash") continue;
    const int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool free = false;
    for (int i = 0; i < 700 && !(free = flock(fd, LOCK_EX | LOCK_NB) == 0); ++i)  // 35 s
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fd);
    EXPECT_TRUE(free) << "the courier still holds " << e.path();
  }

  // Run 2: the service is up; the record goes out about 3 s after the
  // kit's start (which a busy machine delays by seconds).
  FakeProcess fake("crash_fake", {}, {.tls = ca.server()});
  writeSettings(settings, "127.0.0.1:" + std::to_string(fake.port()), ca.caCert());
  ASSERT_EQ(fake.control("POST", "/__control/answer", R"({"mode": "nstat7"})").status, 200);
  ASSERT_EQ(lirra::testing::runCommand({program, "--quit-after=9000"}), 0);
  auto packages = recordedPackages(fake);
  int crashes = 0;
  for (const auto& p : packages) {
    if (p["cmd"] != 631) continue;
    ++crashes;
    ASSERT_EQ(p["record"]["0"].size(), 1u);
    const auto& r = p["record"]["0"][0];
    EXPECT_EQ(r["0"], "100");
    EXPECT_EQ(r["2"], "SIGSEGV");
    EXPECT_EQ(r["3"], "SI_USER");
    EXPECT_FALSE(r["6"].get<std::string>().empty());
    EXPECT_GE(r["14"].size(), 5u);  // the program and its libraries
    // The crash log: the crashed run's program, the signal, the crashed
    // thread's registers and the images, the program marked "appinfo:".
    std::string log;
    std::vector<std::string> attached;
    for (const auto& a : r["16"]) {
      attached.push_back(a["1"].get<std::string>());
      EXPECT_EQ(a["0"], 11);
      if (a["1"] == "crash.log") log = a["2"].get<std::string>();
    }
    ASSERT_FALSE(log.empty()) << r["16"].dump();
    EXPECT_NE(log.find("Process: LirraMusic ["), std::string::npos) << log;
    EXPECT_NE(log.find("Identifier: "), std::string::npos);
    EXPECT_NE(log.find("Exception Type: SIGSEGV SI_USER\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Crashed Thread: 0 "), std::string::npos);
    EXPECT_NE(log.find(" crashed with "), std::string::npos);
#if defined(__x86_64__)
    EXPECT_NE(log.find("   rip:0x"), std::string::npos) << log;
#endif
    EXPECT_NE(log.find("\nBinary Images:\n"), std::string::npos);
    EXPECT_NE(log.find(" appinfo:"), std::string::npos);
    EXPECT_NE(log.find("libc.so.6\n"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 46), "----------------------end--------------------\n");
    // The moment's memory report goes along; no secret of the settings
    // travels in any attachment.
    EXPECT_NE(std::find(attached.begin(), attached.end(), "meminfo.txt"), attached.end());
    const std::string all = r.dump();
    for (const std::string& secret : settingSecrets())
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(crashes, 1);
  // Sent and accepted: nothing left for a third run.
  auto crashFiles = [&folder] {
    int n = 0;
    for (auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".crash";
    return n;
  };
  EXPECT_EQ(crashFiles(), 0);

  // Run 3, the service up: the crash goes out while the program dies (the
  // program's crash courier), without a next start.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(readyToCrash(pid, home.file("config")));
  kill(pid, SIGSEGV);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The courier removes the record file once the service accepted it.
  const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(35);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (crashFiles() != 0 && std::chrono::steady_clock::now() < sent)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(crashFiles(), 0);
  int live = 0;
  for (const auto& p : recordedPackages(fake)) {
    if (p["cmd"] != 631) continue;
    ++live;
    if (live < 2) continue;
    ASSERT_EQ(p["record"]["0"].size(), 1u);
    const auto& r = p["record"]["0"][0];
    EXPECT_EQ(r["0"], "100");
    EXPECT_EQ(r["2"], "SIGSEGV");
    EXPECT_EQ(p["headers"].value("prodId", ""), "lirra0a1b2") << p["headers"].dump();
  }
  // At least the courier's: an exchange whose answer was cut is sent again.
  EXPECT_GE(live, 2);
}

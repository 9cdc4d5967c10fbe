// The media file service on the real engine with the metadata service down
// ("hp_server" and "config_server" on a closed loopback port) against a real
// nginx on loopback as the origin: every "ordered", "multipart" and
// "autosave" request is served CDN only, and an origin that fails is
// answered with a status, never with a connection closed without a byte.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "fixtures.h"
#include "http_client.h"
#include "meshload/zo2d.h"
#include "run_command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;

// The path is also the first argument to generatedContent, so the file nginx serves and the bytes
// each case expects come from the same arguments.
const std::string kPath = "/a.bin";
// One mebibyte, so an open range such as "bytes=1000000-" ends at byte 1048575.
const int64_t kSize = 1048576;

// Reads the whole file as raw bytes; a missing file gives an empty string, which matters because
// the access log and error log may not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A loopback port nothing listens on right now.
int freePort() {
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
  // socket is closed before nginx binds, so the port is only known free at the moment of the call.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // Stays 0 when socket, bind or getsockname fails, and the caller then gets port 0.
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    port = ntohs(sin.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// nginx serving <root>/www on a loopback port, each request's line, Range
// header and status in <root>/access.log.
class Nginx {
 public:
  explicit Nginx(const std::string& root) : root_(root) {
    // Uses the nginx that findProgram finds, or /usr/sbin/nginx when it finds none.
    const std::string program = lirra::testing::findProgram("nginx").empty()
                                    ? std::string("/usr/sbin/nginx")
                                    : lirra::testing::findProgram("nginx");
    port_ = freePort();
    fs::create_directories(root_ + "/tmp");
    // With "daemon off" and "master_process off", nginx runs as the one spawned process, so the
    // pid from posix_spawn is the one the destructor signals. The "r" log format writes
    // "uri|Range|status" for each request, which requests() reads back. Every file nginx writes
    // goes under root_.
    std::ofstream(root_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\n"
        << "pid " << root_ << "/nginx.pid;\nerror_log " << root_ << "/error.log;\n"
        << "events { worker_connections 64; }\nhttp {\n"
        << "  log_format r '$request_uri|$http_range|$status';\n"
        << "  access_log " << root_ << "/access.log r;\n"
        << "  sendfile on; tcp_nopush on; keepalive_timeout 30;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << root_ << "/tmp; proxy_temp_path " << root_ << "/tmp;\n"
        << "  fastcgi_temp_path " << root_ << "/tmp; uwsgi_temp_path " << root_ << "/tmp;\n"
        << "  scgi_temp_path " << root_ << "/tmp;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << root_ << "/www; }\n}\n";
    // The pointers in args point into the strings in argv, so argv has to stay alive until
    // posix_spawn returns. "-p" sets nginx's prefix to root_.
    std::vector<std::string> argv = {program, "-c", root_ + "/nginx.conf", "-p", root_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // When the spawn fails, pid_ stays -1, listening() is false and the destructor does nothing.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), environ) != 0)
      pid_ = -1;
    // Polls every 20 ms for up to 10 s until the port accepts a connection; SetUp then asserts
    // listening() and prints the error log if it is false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !capitest::connects(static_cast<uint16_t>(port_)) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sends SIGTERM and polls waitpid for up to 5 s. If the process is still running after that, it
  // sends SIGKILL and does a blocking waitpid, so the child is always reaped.
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool listening() const { return pid_ > 0 && capitest::connects(static_cast<uint16_t>(port_)); }
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }
  // "<path>|<Range>|<status>" of every request answered so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    // Reads the whole log on every call; the tests record its size before a request and look only
    // at the lines added after it.
    std::istringstream in(readFile(root_ + "/access.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class NginxOrigin : public capitest::EngineTest {
 protected:
  // The served file is written before nginx starts.
  void SetUp() override {
    fs::create_directories(tmp_ / "nginx/www");
    std::ofstream(tmp_ / "nginx/www/a.bin", std::ios::binary) << generatedContent(kPath, kSize);
    nginx_ = std::make_unique<Nginx>(tmp_ / "nginx");
    ASSERT_TRUE(nginx_->listening()) << readFile(tmp_ / "nginx/error.log");
    fs::create_directories(dir());
    const std::string closed = "127.0.0.1:1";
    std::ofstream(dir() + "/hp.conf")
        << json({{"fs",
                  {{"hp_server", closed}, {"config_server", closed}, {"allow_private_xhost", 1}}}})
               .dump();
    ASSERT_EQ(capitest::startOn(dir()), 1);
    port_ = capitest::port();
    ASSERT_GT(port_, 0);
  }
  std::string target(const std::string& path, const std::string& mode, const std::string& resid,
                     const std::string& extra = std::string()) const {
    const std::string o = nginx_->origin();
    return "/rado.vhost/" + o + path + "?xmode=" + mode + "&xresid=" + resid + "&xhost=" + o +
           extra;
  }
  HttpResponse get(const std::string& t, const lirra::testing::Headers& headers) {
    // Opens a new connection for each request, with a 30 s timeout.
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    return c.request("GET", t, headers);
  }

  std::unique_ptr<Nginx> nginx_;
  uint16_t port_ = 0;
};

// The player's range or the whole file, in file order under the file's head,
// each piece asked of the origin once.
TEST_F(NginxOrigin, EveryModeIsServedFromTheOriginInFileOrder) {
  struct Case {
    std::string mode;
    std::string range;  // the player's Range header, empty for none
    int status;
    // The expected byte span, with both ends included.
    int64_t first, last;
  };
  const Case cases[] = {
      {"ordered", "bytes=0-65535", 206, 0, 65535},
      {"ordered", "bytes=1000000-", 206, 1000000, kSize - 1},
      {"ordered", "", 200, 0, kSize - 1},
      {"multipart", "bytes=0-65535", 206, 0, 65535},
      {"multipart", "bytes=500000-600000", 206, 500000, 600000},
      {"multipart", "", 200, 0, kSize - 1},
      {"autosave", "bytes=0-65535", 206, 0, 65535},
      {"autosave", "", 200, 0, kSize - 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.range);
    // Each case uses its own resource id, so each case starts with a resource of its own.
    const std::string resid = "nginx" + std::to_string(++n);
    const std::string saved = dir() + "/saved/" + resid + ".bin";
    const size_t before = nginx_->requests().size();
    lirra::testing::Headers headers;
    if (!c.range.empty()) headers.push_back({"Range", c.range});
    const HttpResponse r = get(
        target(kPath, c.mode, resid, c.mode == "autosave" ? "&xfilepath=" + saved : ""), headers);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_TRUE(r.complete);
    // The length is last - first + 1; for example "bytes=500000-600000" expects 100001 bytes.
    const std::string want = generatedContent(kPath, static_cast<uint64_t>(c.first),
                                              static_cast<uint64_t>(c.last - c.first + 1));
    if (c.mode == "autosave") {
      // Feedback lines to the player, the bytes in the file.
      EXPECT_NE(r.body.find("\"download\":" + std::to_string(want.size()) + ",\"complete\":1"),
                std::string::npos)
          << r.body;
      EXPECT_TRUE(readFile(saved) == want);
    } else {
      EXPECT_EQ(r.body.size(), want.size());
      EXPECT_TRUE(r.body == want);
      if (c.status == 206) {
        // For example "bytes 0-65535/1048576": the total is always the file's size.
        EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                 std::to_string(c.last) + "/" +
                                                 std::to_string(kSize));
      }
    }
    const std::vector<std::string> all = nginx_->requests();
    ASSERT_GT(all.size(), before) << "the origin was asked";
    std::set<std::string> seen;
    // Even a request with no Range header must reach nginx only as ranged requests answered with
    // 206. Each log line includes its Range, so a repeated line means the same range was asked for
    // twice.
    for (size_t i = before; i < all.size(); ++i) {
      // rfind with position 0 only matches at the start, so this checks for the prefix
      // "/a.bin|bytes=".
      EXPECT_EQ(all[i].rfind(kPath + "|bytes=", 0), 0u) << all[i];
      EXPECT_EQ(all[i].substr(all[i].size() - 4), "|206") << all[i];
      EXPECT_TRUE(seen.insert(all[i]).second) << "asked twice: " << all[i];
    }
  }
}

// An origin that fails every attempt (nginx's 404, or nothing listening):
// after the retry the player hears 502 and the log says why.
TEST_F(NginxOrigin, AFailingOriginIsAnswered502AfterTheRetry) {
  capitest::HostLog log;
  const std::string closed = "127.0.0.1:1";
  int n = 0;
  for (const std::string& mode : std::vector<std::string>{"ordered", "multipart", "autosave"}) {
    // With true, nginx is running but answers 404 for the missing path. With false, the origin is
    // swapped for a port where nothing listens.
    for (const bool listening : {true, false}) {
      SCOPED_TRACE(mode + (listening ? " 404" : " refused"));
      const std::string resid = "gone" + std::to_string(++n);
      std::string t = target("/missing.bin", mode, resid,
                             mode == "autosave" ? "&xfilepath=" + dir() + "/saved/gone.bin" : "");
      if (!listening) {
        const std::string o = nginx_->origin();
        // Replaces every occurrence of the origin, both the one in the virtual-host path and the
        // one in xhost.
        for (size_t at = t.find(o); at != std::string::npos; at = t.find(o))
          t.replace(at, o.size(), closed);
      }
      const size_t before = nginx_->requests().size();
      const HttpResponse r = get(t, {{"Range", "bytes=0-65535"}});
      EXPECT_EQ(r.status, 502);
      EXPECT_TRUE(log.saw("fetch gave up, xresid:" + resid + ": answered 502"));
      // Expects two new log lines against the 404 (the first try and the retry), and none when the
      // connection is refused, because nginx is never reached.
      EXPECT_EQ(nginx_->requests().size() - before, listening ? 2u : 0u)
          << "the first try and its retry";
    }
  }
}

}  // namespace

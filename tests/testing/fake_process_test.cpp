// FakeProcess: start, readiness, stop, and that a fake never outlives its test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_process.h"
#include "fixtures.h"
#include "http_client.h"
#include "temp_dir.h"
#include "testing_dirs.h"

namespace {

using namespace std::chrono_literals;
using lirra::testing::FakeProcess;
using lirra::testing::HttpConnection;
using lirra::testing::TempDir;

// Connecting to the port fails once the fake is gone. Waits for that event,
// up to a generous deadline.
bool portClosesWithin(const std::string& host, int port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      HttpConnection probe(host, port);
    } catch (const std::runtime_error&) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(FakeProcess, StopEndsAndReapsTheFake) {
  FakeProcess fake("cdn_fake");
  pid_t pid = fake.pid();
  int port = fake.port();
  EXPECT_NE(port, fake.controlPort());
  EXPECT_EQ(fake.stats()["connections"], 0) << "control connections are not counted";
  int status = fake.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(kill(pid, 0), -1) << "the fake's process is still there (or a zombie)";
  EXPECT_EQ(fake.stop(), -1);
  EXPECT_THROW(HttpConnection("127.0.0.1", port), std::runtime_error);
}

TEST(FakeProcess, MovesOwnership) {
  FakeProcess first("cdn_fake");
  pid_t pid = first.pid();
  FakeProcess second(std::move(first));
  EXPECT_EQ(first.pid(), -1);  // NOLINT(bugprone-use-after-move): documented moved-from state
  EXPECT_EQ(second.pid(), pid);
  EXPECT_EQ(second.stats()["requests"], 0);
}

TEST(FakeProcess, DiesWithItsParent) {
  // A child process starts a fake, reports its port and dies without any
  // clean-up, as a crashing test would.
  int ports[2];
  ASSERT_EQ(pipe2(ports, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ports[0]);
    try {
      auto* fake = new FakeProcess("cdn_fake");  // never stopped
      int port = fake->port();
      if (write(ports[1], &port, sizeof port) != sizeof port) _exit(2);
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  close(ports[1]);
  int port = 0;
  ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ports[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(portClosesWithin("127.0.0.1", port, 20s)) << "the orphaned fake kept running";
}

TEST(FakeProcess, ReportsFakesThatDoNotStart) {
  TempDir dir;
  std::ofstream(dir.file("exits.py")) << "import sys\nsys.exit(3)\n";
  std::ofstream(dir.file("chatty.py"))
      << "print('hello', flush=True)\nimport time\ntime.sleep(60)\n";
  std::ofstream(dir.file("silent.py")) << "import time\ntime.sleep(60)\n";

  EXPECT_THROW(FakeProcess("no_such_fake"), std::runtime_error);
  try {
    FakeProcess f(dir.file("exits.py"), {}, {.commonArgs = false});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exited before listening"), std::string::npos) << e.what();
  }
  try {
    FakeProcess f(dir.file("chatty.py"), {}, {.commonArgs = false});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("unexpected first line: hello"), std::string::npos)
        << e.what();
  }
  try {
    FakeProcess f(dir.file("silent.py"), {}, {.startTimeout = 300ms, .commonArgs = false});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no LISTENING line"), std::string::npos) << e.what();
  }
}

TEST(FakeProcess, AcceptsAFakeWithoutControlPort) {
  // A fake that is not built on fakebase.py and serves control on its one port.
  TempDir dir;
  std::ofstream(dir.file("one_port.py")) << R"(
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        body = json.dumps({"requests": 7}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("LISTENING %d" % s.server_address[1], flush=True)
s.serve_forever()
)";
  FakeProcess fake(dir.file("one_port.py"), {}, {.commonArgs = false});
  EXPECT_EQ(fake.controlPort(), fake.port());
  EXPECT_EQ(fake.stats()["requests"], 7);
}

TEST(Fixtures, MakesAudioFiles) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string magic;  // first bytes of the format
  };
  for (const Case& k : {Case{"tone.flac", "fLaC"}, Case{"tone.wav", "RIFF"}}) {
    SCOPED_TRACE(k.file);
    std::string path = lirra::testing::makeAudio(dir.file(k.file), 0.5, 330);
    std::ifstream in(path, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, k.magic);
  }
  // MP3: an ID3 tag or an MPEG frame sync (11 set bits) at the start.
  std::string mp3 = lirra::testing::makeAudio(dir.file("tone.mp3"), 2.0);
  std::ifstream in(mp3, std::ios::binary);
  unsigned char head[3] = {};
  in.read(reinterpret_cast<char*>(head), 3);
  bool id3 = head[0] == 'I' && head[1] == 'D' && head[2] == '3';
  bool sync = head[0] == 0xff && (head[1] & 0xe0) == 0xe0;
  EXPECT_TRUE(id3 || sync);
  EXPECT_GT(std::filesystem::file_size(mp3), 8000u) << "2 s of MP3 is more than a header";
  EXPECT_THROW(lirra::testing::makeAudio(dir.file("tone.unknownformat")), std::runtime_error);
}

}  // namespace

namespace {

// A fake of another service built on fakebase.py, the way later fakes are.
const char* kRoutedFake = R"(
import sys
sys.path.insert(0, sys.argv.pop())  # the fakes' folder, passed last
import fakebase
from fakebase import json_response, text_response

server = fakebase.FakeServer(fakebase.FakeServer.argument_parser("routes").parse_args())
songs = {"7": "Seven"}

@server.route("GET", "/api/song/{id}")
def song(req, id):
    if id not in songs:
        return None
    return json_response({"id": id, "name": songs[id], "q": req.query.get("q")})

@server.route("POST", "/api/song/{id}")
def rename(req, id):
    songs[id] = req.json()["name"]
    return json_response({"ok": True}, 201)

@server.route("GET", "/files/{rest*}")
def files(req, rest):
    return fakebase.ranged_response(req, rest.encode() * 3)

@server.control_route("POST", "/__control/songs")
def add_songs(req):
    songs.update(req.json())
    return json_response({"count": len(songs)})

server.run()
)";

TEST(FakeBase, RoutesJsonRecordsAndFaultsForAnyFake) {
  TempDir dir;
  std::ofstream(dir.file("routed.py")) << kRoutedFake;
  FakeProcess fake(dir.file("routed.py"), {lirra::testing::testingDir() + "/fakes"});
  HttpConnection c(fake.host(), fake.port());

  auto got = c.request("GET", "/api/song/7?q=a%20b");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(got.body),
            nlohmann::json({{"id", "7"}, {"name", "Seven"}, {"q", "a b"}}));
  EXPECT_EQ(c.request("GET", "/api/song/8").status, 404);
  EXPECT_EQ(c.request("DELETE", "/api/song/7").status, 405);
  EXPECT_EQ(c.request("GET", "/api/song/7/extra").status, 404) << "{id} is one segment";

  EXPECT_EQ(c.request("POST", "/api/song/7", {{"Content-Type", "application/json"}},
                      R"({"name": "Sieben"})")
                .status,
            201);
  EXPECT_EQ(nlohmann::json::parse(c.request("GET", "/api/song/7").body)["name"], "Sieben");

  auto file = c.request("GET", "/files/a/b.txt", {{"Range", "bytes=3-"}});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body, ".txta/b.txta/b.txt");

  auto added = fake.control("POST", "/__control/songs", R"({"9": "Nine"})");
  EXPECT_EQ(nlohmann::json::parse(added.body)["count"], 2);
  EXPECT_EQ(c.request("GET", "/api/song/9").status, 200);

  fake.setFault(R"({"path": "/api/song/9", "status": 500, "times": 1})");
  EXPECT_EQ(c.request("GET", "/api/song/9").status, 500);
  fake.setFault(R"({"path": "/api/song/9", "gzip": true, "times": 1})");
  EXPECT_EQ(c.request("GET", "/api/song/9").header("Content-Encoding"), "gzip");

  auto posts = fake.requests("/api/song/7");
  ASSERT_EQ(posts.size(), 4u);  // GET, DELETE, POST, GET
  EXPECT_EQ(posts[2]["method"], "POST");
  EXPECT_EQ(nlohmann::json::parse(std::string(posts[2]["body"])),
            nlohmann::json({{"name", "Sieben"}}));
  EXPECT_EQ(posts[0]["query"], nlohmann::json({{"q", "a b"}}));
  EXPECT_EQ(fake.stats()["connections"], 1);
}

}  // namespace

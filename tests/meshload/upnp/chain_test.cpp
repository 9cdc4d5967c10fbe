// The action chain against a fake gateway on loopback, for the answers a
// real router does not give on demand: a forged search answer from another
// address, a Location or control URL elsewhere, error statuses of the
// description and SOAP requests, an empty external address, a fault that
// is not a conflict, an oversized description and a silent search. Every
// chain ends with "done" or its error; none stays pending.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Application.h"
#include "fake_process.h"
#include "net/upnp/action.h"

namespace p2p::net::upnp {
namespace {

using lirra::testing::FakeProcess;
using nlohmann::json;

// Filled only by the handlers that run() puts on the chain's last action. "ended" is set on both
// "done" and "error", while "failed", "code" and "message" are set only on "error". "mapped" is
// read from the action's "mapped_address" value on "done".
struct Outcome {
  bool ended = false;
  bool failed = false;
  int code = 0;
  std::string message;
  std::string mapped;
};

class Chain : public ::testing::Test {
 protected:
  // The fake process starts once per suite and is shared by every test, so SetUp resets it and
  // scripts it again before each test.
  static void SetUpTestSuite() { fake_ = new FakeProcess("igd_fake"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->reset();
    ASSERT_EQ(fake_->control("POST", "/__control/ssdp", "{}").status, 200);
    ASSERT_EQ(fake_
                  ->control("POST", "/__control/igd",
                            R"({"control_url": "/ctl/IPConn", "external_ip": "11.22.33.44",
                                 "add_faults": [], "pad": 0})")
                  .status,
              200);
    // The SSDP socket is bound once the fake reports its port.
    for (int i = 0;
         i < 200 && json::parse(fake_->control("GET", "/__control/ssdp").body)["port"] == 0; ++i)
      usleep(10000);
    app_.reset(p2p::Application::with("sync"));
    // The persistent 20 ms timer does nothing, but it wakes event_base_loop(EVLOOP_ONCE) even when
    // no other event fires, so run() can check its deadline again.
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
  }
  void TearDown() override {
    // The handlers set in run() hold a reference to a local Outcome whose run() has already
    // returned, so they are removed before the chain is deleted.
    if (last_) {
      last_->offAll();
      delete last_;  // deletes the whole chain
      last_ = nullptr;
    }
    event_free(tick_);
    app_.reset();
  }

  // Discover > Describe > GetExternalIP > AddPortMap towards the fake.
  Outcome run(int32_t retries = 3, timeval searchTimeout = {1, 0}) {
    // The gateway is the fake itself on loopback, so the search goes unicast to its port.
    Address gw = Address::fromText("127.0.0.1", static_cast<uint16_t>(fake_->port()));
    Discover* d = Discover::create(gw);
    d->timeout = searchTimeout;
    auto* map = new AddPortMap();
    map->internal = Address::fromText("127.0.0.1", 4000);
    map->retries = retries;
    // then() returns its argument, so this call builds the chain Discover, Describe,
    // GetExternalIP, AddPortMap in that order. Only the last action's "done" and "error" events
    // tell the test how the chain ended.
    d->then(new Describe())->then(GetExternalIP::create())->then(map);
    last_ = map;
    Outcome o;
    map->on("done", [&o](Action* a) {
      o.ended = true;
      o.mapped = a->values["mapped_address"];
    });
    map->on("error", [&o](Action* a) {
      o.ended = o.failed = true;
      o.code = a->lastErrorCode();
      o.message = a->lastErrorMessage();
    });
    d->execute();
    // The 10 s deadline bounds a chain that never ends, so the EXPECT below reports it instead of
    // the test hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!o.ended && std::chrono::steady_clock::now() < end)
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    EXPECT_TRUE(o.ended) << "the chain stayed pending";
    // Nothing more arrives once the chain has ended.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < quiet) event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    return o;
  }
  static size_t requests(const char* path) { return fake_->requests(path).size(); }

  static FakeProcess* fake_;
  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
  // Tail of the latest chain built by run(); TearDown deletes the chain through it.
  Action* last_ = nullptr;
};

FakeProcess* Chain::fake_ = nullptr;

TEST_F(Chain, MapsThroughEveryStep) {
  Outcome o = run();
  ASSERT_FALSE(o.failed) << o.code << o.message;
  // rfind(prefix, 0) == 0 is a prefix test: the mapped address must start with the fake's external
  // IP, and the port is not fixed.
  EXPECT_EQ(o.mapped.rfind("11.22.33.44:", 0), 0u) << o.mapped;
  json search = json::parse(fake_->control("GET", "/__control/ssdp").body)["searches"];
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].get<std::string>().rfind("M-SEARCH * HTTP/1.1\r\n", 0), 0u);
  json adds = fake_->requests("/ctl/IPConn");
  // Index 0 is GetExternalIPAddress and index 1 is AddPortMapping; these two requests are all the
  // control URL gets on success.
  ASSERT_EQ(adds.size(), 2u);
  const std::string body = adds[1]["body"];
  EXPECT_NE(body.find("<NewRemoteHost></NewRemoteHost>"), std::string::npos) << body;
  EXPECT_NE(body.find("<NewInternalClient>127.0.0.1</NewInternalClient>"), std::string::npos);
  EXPECT_NE(body.find("<NewInternalPort>4000</NewInternalPort>"), std::string::npos);
  EXPECT_NE(body.find("<NewProtocol>UDP</NewProtocol>"), std::string::npos);
}

TEST_F(Chain, ForgedSearchAnswerFromAnotherAddressIsIgnored) {
  // The fake first answers the search from a different address; the chain still succeeds and
  // fetches the description once.
  fake_->control("POST", "/__control/ssdp", R"({"forge_first": true})");
  Outcome o = run();
  EXPECT_FALSE(o.failed) << o.code << o.message;
  EXPECT_EQ(requests("/rootDesc.xml"), 1u);
}

// Each case breaks the Location: it is missing, the status is 404, or the URL points to another
// host, uses https, or uses a hostname. Every case ends with the same code and message, before the
// description is fetched.
TEST_F(Chain, SearchFailuresEndWithTheirErrors) {
  const int port = fake_->port();
  struct Case {
    std::string ssdp;
    int code;
  } cases[] = {
      {R"({"location": null})", kErrNoLocation},
      {R"({"status": "404 Not Found"})", kErrNoLocation},
      {R"({"location": "http://127.0.0.9:)" + std::to_string(port) + R"(/rootDesc.xml"})",
       kErrNoLocation},
      {R"({"location": "https://127.0.0.1:)" + std::to_string(port) + R"(/rootDesc.xml"})",
       kErrNoLocation},
      {R"({"location": "http://localhost:)" + std::to_string(port) + R"(/rootDesc.xml"})",
       kErrNoLocation},
  };
  for (const Case& c : cases) {
    fake_->reset();
    fake_->control("POST", "/__control/ssdp", c.ssdp);
    Outcome o = run();
    EXPECT_TRUE(o.failed) << c.ssdp;
    EXPECT_EQ(o.code, c.code) << c.ssdp;
    EXPECT_EQ(o.message, "Header location not found!") << c.ssdp;
    EXPECT_EQ(requests("/rootDesc.xml"), 0u) << c.ssdp;
    // TearDown then SetUp gives the next case a fresh Application, default fake scripting and a
    // new last_. Without them the old chain would be overwritten without being freed, and the
    // request counts would carry over between cases.
    TearDown();
    SetUp();
  }
}

TEST_F(Chain, SilentSearchEndsWithAnHttpError) {
  fake_->control("POST", "/__control/ssdp", R"({"silent": true})");
  // A 200 ms search timeout keeps this silent-gateway case short.
  Outcome o = run(3, timeval{0, 200000});
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.code, kErrHttp);
  EXPECT_EQ(o.message, "Http error!");
}

// A failed description request ends the chain before any SOAP request is sent. A 500 on the
// control URL ends it after the single GetExternalIPAddress request.
TEST_F(Chain, ErrorStatusesEndTheChainInsteadOfLeavingItPending) {
  struct Case {
    json fault;
    int code;
    size_t soapRequests;
  } cases[] = {
      {{{"path", "/rootDesc.xml"}, {"status", 500}}, kErrHttp, 0},
      {{{"path", "/rootDesc.xml"}, {"status", 404}}, kErrHttp, 0},
      {{{"path", "/ctl/IPConn"}, {"status", 500}}, kErrHttp, 1},
  };
  for (const Case& c : cases) {
    fake_->setFault(c.fault);
    Outcome o = run();
    EXPECT_TRUE(o.failed) << c.fault.dump();
    EXPECT_EQ(o.code, c.code) << c.fault.dump();
    EXPECT_EQ(requests("/ctl/IPConn"), c.soapRequests) << c.fault.dump();
    TearDown();
    SetUp();
  }
}

// The soapRequests column traces each end. A rejected control URL means no SOAP request. The
// 70000-byte padding makes the description fail as an HTTP error. An empty external address fails
// after one request. Fault 501 ends after a single AddPortMapping, so there are 2 requests with no
// retry. Four 718 conflicts with retries = 3 give 1 + 4 = 5 requests.
TEST_F(Chain, DescriptionAndSoapAnswersThatEndTheChain) {
  struct Case {
    const char* igd;
    int code;
    const char* message;
    size_t soapRequests;
  } cases[] = {
      // A control URL on another host is never followed.
      {R"({"control_url": "http://127.0.0.9:1/ctl/IPConn"})", kErrNoService,
       "not found connection service", 0},
      {R"({"control_url": ""})", kErrNoService, "not found connection service", 0},
      // Larger than what is read of an answer.
      {R"({"pad": 70000})", kErrHttp, "Http error!", 0},
      {R"({"external_ip": ""})", kErrExternalIp, "get external ip failure", 1},
      {R"({"add_faults": [501]})", kErrPortMap, " add port map failure, errorCode:501", 2},
      {R"({"add_faults": [718, 718, 718, 718]})", kErrPortMap,
       " add port map failure, errorCode:718", 5},
  };
  for (const Case& c : cases) {
    fake_->control("POST", "/__control/igd", c.igd);
    Outcome o = run();
    EXPECT_TRUE(o.failed) << c.igd;
    EXPECT_EQ(o.code, c.code) << c.igd;
    EXPECT_EQ(o.message, c.message) << c.igd;
    EXPECT_EQ(requests("/ctl/IPConn"), c.soapRequests) << c.igd;
    TearDown();
    SetUp();
  }
}

// Three 718 faults, then success. Each of the four AddPortMapping requests uses a port in
// 49152..65534, and the mapped address carries the port of the last request.
TEST_F(Chain, ThreeConflictsThenSuccessMapTheFourthPort) {
  fake_->control("POST", "/__control/igd", R"({"add_faults": [718, 718, 718]})");
  Outcome o = run();
  ASSERT_FALSE(o.failed) << o.message;
  json soap = fake_->requests("/ctl/IPConn");
  ASSERT_EQ(soap.size(), 5u);  // GetExternalIPAddress and four AddPortMapping
  std::string last;
  // The loop starts at 1 to skip the GetExternalIPAddress body.
  for (size_t i = 1; i < soap.size(); ++i) {
    const std::string body = soap[i]["body"];
    // 17 is the length of "<NewExternalPort>", so "at" points to the first digit of the port.
    const size_t at = body.find("<NewExternalPort>") + 17;
    last = body.substr(at, body.find('<', at) - at);
    const int port = std::stoi(last);
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65534);
  }
  EXPECT_EQ(o.mapped, "11.22.33.44:" + last);
}

TEST_F(Chain, DeletingTheMiddleActionDeletesTheChain) {
  // Each action counts its own deletion: the cascade reaches both ends from
  // the middle, each action once.
  struct Probe : Action {
    // Every Probe shares one counter, so deaths == 3 after deleting b shows that each action was
    // destroyed exactly once. execute() is empty because nothing is run.
    explicit Probe(int* n) : deaths(n) {}
    ~Probe() override { ++*deaths; }
    void execute() override {}
    int* deaths;
  };
  int deaths = 0;
  auto* a = new Probe(&deaths);
  auto* b = new Probe(&deaths);
  auto* c = new Probe(&deaths);
  a->then(b)->then(c);
  delete b;
  EXPECT_EQ(deaths, 3);
}

}  // namespace
}  // namespace p2p::net::upnp

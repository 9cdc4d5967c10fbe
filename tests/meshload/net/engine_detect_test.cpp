// Network detection at the real engine start (the C API): the engine's name
// service resolves the STUN host of hp.conf, the detection runs against the
// binding fake, the node gets its outer address and identity, and the
// node-id request that waited for them goes out to the maker fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "fake_process.h"
#include "meshload/zo2d.h"
#include "vod/zo2d_detect.h"

namespace {

using json = nlohmann::json;
using lirra::testing::FakeProcess;
using meshloadtest::maker;

FakeProcess& binding() {
  // A single shared fake, without IPv6, reset at the start of the test.
  static FakeProcess fake("binding_fake");
  return fake;
}

// The fake's first IPv4 port, which becomes `stun_port` in `hp.conf`.
uint16_t bindingPort() {
  return json::parse(binding().control("GET", "/__control/binding").body)["ports"][0]
      .get<uint16_t>();
}

template <class F>
bool waitFor(F done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a fake, not a wait
  }
  return true;
}

class EngineDetection : public capitest::EngineTest {};

TEST_F(EngineDetection, TheStartDetectsAndTheNodeIdRequestGoesOut) {
  // Both fakes are reset so that only requests from this start are counted.
  maker().reset();
  binding().reset();
  std::filesystem::create_directories(dir());
  // `localhost` as `stun_server` makes the start go through the engine's name lookup.
  // `default_stun_ip` gives it a fallback address.
  const json conf = {{"fs",
                      {{"p2p_server", "127.0.0.1:" + std::to_string(maker().port())},
                       {"hp_server", "127.0.0.1:" + std::to_string(maker().port())},
                       {"stun_server", "localhost"},
                       {"stun_port", bindingPort()},
                       {"useIPv6", 0},
                       {"default_stun_ip", "127.0.0.1"},
                       // Not 0: the built-in defaults would replace the keys above.
                       {"update_time", 1}}}};
  std::ofstream(dir() + "/hp.conf") << conf.dump();
  // Setting `NET_TEST_LOG` routes all four of the engine's log sinks to stderr.
  if (getenv("NET_TEST_LOG")) {
    auto sink = [](const char* t) { fprintf(stderr, "%s\n", t); };
    DI2V_araDidezi(nullptr, sink, sink, sink, sink);
  }
  ASSERT_EQ(capitest::startOn(dir()), 1);
  // The first wait shows that detection reached the fake. The second shows that the node-id
  // request followed it to the maker fake.
  ASSERT_TRUE(waitFor([] {
    return !json::parse(binding().control("GET", "/__control/binding/log").body).empty();
  })) << "binding requests reach the fake";
  ASSERT_TRUE(waitFor([] { return !maker().requests("/dht/api/v3/gen_id").empty(); }))
      << "the node-id request follows the detection";
  const json gen = maker().requests("/dht/api/v3/gen_id")[0];
  const std::string body = gen.value("body_base64", std::string());
  // The Vek body carries the outer IPv4 address as text.
  const json log = json::parse(binding().control("GET", "/__control/binding/log").body);
  bool changeAsked = false;
  // Any logged request with `change` equal to 6 counts. The first request must be the bare 20-byte
  // header.
  for (const auto& e : log) changeAsked = changeAsked || e["change"].get<int>() == 6;
  EXPECT_TRUE(changeAsked) << "the full detection asked for the other address";
  EXPECT_EQ(log[0]["length"], 20);
  EXPECT_NE(gen["body"].get<std::string>().find("127.0.0.1"), std::string::npos)
      << "the node-id request names the outer address";
  EXPECT_FALSE(body.empty());
}

TEST(StunAddresses, FromTheLookupAnswer) {
  using p2p::zo2d::stunAddresses;
  auto texts = [](const std::vector<p2p::net::Address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.toString());
    return out;
  };
  using V = std::vector<std::string>;
  // Arguments are the `;`-separated lookup answer, the fallback IPv4 address, the port and whether
  // IPv6 is allowed. The fallback is appended only when the answer yields no IPv4 entry.
  EXPECT_EQ(texts(stunAddresses("198.51.100.1;198.51.100.2;", "203.0.113.10", 3478, true)),
            (V{"198.51.100.1:3478", "198.51.100.2:3478"}))
      << "a trailing ';' adds nothing; no fallback beside an IPv4 answer";
  EXPECT_EQ(texts(stunAddresses("2001:db8::1;2001:db8::2", "203.0.113.10", 3478, true)),
            (V{"[2001:db8::1]:3478", "[2001:db8::2]:3478", "203.0.113.10:3478"}));
  EXPECT_EQ(texts(stunAddresses("2001:db8::1;::", "203.0.113.10", 3478, false)),
            (V{"203.0.113.10:3478"}))
      << "IPv6 switched off";
  // `::` and the unparsable `x:y` are skipped, leaving one IPv6 entry plus the fallback.
  EXPECT_EQ(texts(stunAddresses("::;2001:db8::1;x:y", "203.0.113.10", 3478, true)),
            (V{"[2001:db8::1]:3478", "203.0.113.10:3478"}));
  EXPECT_EQ(texts(stunAddresses("2001:db8::1", "203.0.113.10", 0, true)), (V{"203.0.113.10:0"}))
      << "port 0 drops IPv6 entries";
  EXPECT_EQ(texts(stunAddresses("", "203.0.113.10", 3478, true)), (V{"203.0.113.10:3478"}));
  // Out-of-range ports fall back to 3478. For 65536 + 80, keeping only the low 16 bits would give
  // 80, which the check rules out.
  for (int bad : {70000, -1, 65536 + 80})
    EXPECT_EQ(texts(stunAddresses("198.51.100.1", "203.0.113.10", bad, true)),
              (V{"198.51.100.1:3478"}))
        << bad << " is no port: the default, not its low 16 bits";
}

TEST(StunAddresses, TheServerNameIsOneQueryValue) {
  // `&`, `=` and `#` in the name are percent-escaped, so the name cannot add or override query
  // parameters.
  EXPECT_EQ(p2p::zo2d::stunLookupQuery("stun.example.org"), "/d?dn=stun.example.org&ipVersion=all");
  EXPECT_EQ(p2p::zo2d::stunLookupQuery("a.example&ipVersion=v4#x"),
            "/d?dn=a.example%26ipVersion%3Dv4%23x&ipVersion=all");
}

}  // namespace

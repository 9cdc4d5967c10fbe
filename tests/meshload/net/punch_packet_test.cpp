// Punch packets as byte tables, both ways: what `forward`, `send` and the
// bare packets build, what the parse step reads back and refuses, and what
// a remote peer's announcements may change here.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/Address.h"
#include "net/Peer.h"
#include "net/punch/Packet.h"

namespace p2p::net::punch {
namespace {

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 0xF]);
  }
  return s;
}

std::string unhex(const std::string& text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Parsed parseOf(const std::string& bytes, bool ipv4, const TokenCheck& check) {
  // An exact-size heap copy, so that the sanitizer build catches a read past
  // the packet.
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  return parse(copy.data(), copy.size(), ipv4, check);
}

// An IPv4 identity: agent 10.0.0.2:3478 (63), outer 198.51.100.7:4000 (62),
// inner 192.168.1.5:4000 (0).
struct Identity {
  Identity() : me(AF_INET) {
    me.addCharacter(Address::fromText("10.0.0.2", 3478), 63, 0x80);
    me.addCharacter(Address::fromText("198.51.100.7", 4000), 62, 0x26);
    me.addCharacter(Address::fromText("192.168.1.5", 4000), 0, 0x26);
    source = me.characterOf(Address::fromText("198.51.100.7", 4000));
    target.netType = 0x20;
    target.level = 62;
  }
  Peer me;
  Character* source = nullptr;
  Character target;
};

// header 4, token 8, NAT pair 6, address 10, level 5, character 19.
const char* kFullSetV4 =
    "04ff 0030"
    "0451 0004 12345678"
    "0400 0002 26 20"
    "0442 0006 0fa0 c6336407"
    "0443 0001 3e"
    "0450 000f 00 26 3e 0fa0 c6336407 0d96 0a000002";

TEST(PunchPacketBuild, GoldenPackets) {
  Identity id;
  ASSERT_NE(id.source, nullptr);
  Handshake full;
  full.source = id.source;
  full.target = &id.target;
  full.local = &id.me;
  const std::string packet = buildForward(kMsgOpen, 0x12345678, &full);
  EXPECT_EQ(packet.size(), 52u);
  EXPECT_EQ(hex(packet), hex(unhex(kFullSetV4)));

  struct Case {
    std::string built;
    const char* bytes;
  };
  const Case cases[] = {
      {buildForward(kMsgAgentEcho, 7, nullptr), "0433 0008 0451 0004 00000007"},
      {buildSend(kMsgSyn, 0xDEADBEEF), "0401 0008 0451 0004 deadbeef"},
      {buildSend(kMsgConfirm, 0), "0403 0008 0451 0004 00000000"},
      {buildBare(kMsgKnock), "0405 0000"},
      {buildBare(kMsgPortProbe), "0430 0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.built), hex(unhex(c.bytes)));
}

TEST(PunchPacketBuild, SettingsAddAddressesPredictionAndInnerCharacter) {
  Identity id;
  Handshake full;
  full.source = id.source;
  full.target = &id.target;
  full.local = &id.me;
  full.forwardAddress = true;
  full.forwardPrediction = true;
  full.appendInner = true;
  full.prediction = {true, 2, 4002, 20};
  const std::string packet = buildForward(kMsgOpen, 1, &full);
  const std::string want = unhex(
      "04ff 006c"
      "0451 0004 00000001"
      "0400 0002 26 20"
      "0442 0006 0fa0 c6336407"
      "0443 0001 3e"
      "0445 0006 0d96 0a000002"
      "0444 0006 0fa0 c6336407"
      "0446 0006 0fa0 c0a80105"
      "0448 0007 01 0002 0fa2 0014"
      "0450 000f 00 26 3e 0fa0 c6336407 0d96 0a000002"
      "0450 000f 00 06 00 0fa0 c0a80105 0d96 0a000002");
  EXPECT_EQ(hex(packet), hex(want));
}

TEST(PunchPacketBuild, InvalidAddressesAreLeftOut) {
  std::string out;
  EXPECT_FALSE(appendAddr(Address(), kAttrAddress, out));
  EXPECT_FALSE(appendAddr(Address::fromText("0.0.0.0", 5), kAttrAddress, out));
  EXPECT_FALSE(appendAddr(Address::fromText("1.2.3.4", 0), kAttrAddress, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(appendAddr(Address::fromText("2001:db8::1", 443), kAttrOuter, out));
  EXPECT_EQ(hex(out), hex(unhex("0444 0012 01bb 20010db8000000000000000000000001")));
}

TEST(PunchPacketBuild, IPv6Character) {
  Peer me(AF_INET6);
  me.addCharacter(Address::fromText("2001:db8::2", 3478), 63, 0x80);
  me.addCharacter(Address::fromText("2001:db8::7", 4000), 62, 0x00);
  Handshake full;
  full.source = me.characterOf(Address::fromText("2001:db8::7", 4000));
  full.local = &me;
  const std::string packet = buildForward(kMsgAgentOpen, 9, &full);
  const std::string want = unhex(
      "0431 0054"
      "0451 0004 00000009"
      "0400 0002 00 00"
      "0442 0012 0fa0 20010db8000000000000000000000007"
      "0443 0001 3e"
      "0450 0027 01 00 3e 0fa0 20010db8000000000000000000000007"
      "0d96 20010db8000000000000000000000002");
  EXPECT_EQ(hex(packet), hex(want));
}

TEST(PunchPacketBuild, TokenOfTheRemotePeer) {
  std::map<std::string, uint32_t> tokens{{"peerB", 77}};
  EXPECT_EQ(tokenOf(TokenCheck{&tokens, "peerB"}), 77u);
  // A name without a token is entered with 0, and 0 is what goes out.
  EXPECT_EQ(tokenOf(TokenCheck{&tokens, "peerC"}), 0u);
  EXPECT_EQ(tokens.count("peerC"), 1u);
  EXPECT_EQ(hex(buildSend(kMsgSyn, tokenOf(TokenCheck{&tokens, "peerC"}))),
            hex(unhex("0401 0008 0451 0004 00000000")));
}

TEST(PunchPacketParse, ReadsTheFullSetBack) {
  std::map<std::string, uint32_t> tokens;
  TokenCheck check{&tokens, "peerB", false};
  const Parsed p = parseOf(unhex(kFullSetV4), true, check);
  EXPECT_EQ(p.type, kMsgOpen);
  EXPECT_EQ(p.token, 0x12345678u);
  EXPECT_EQ(tokens.at("peerB"), 0x12345678u);  // entered when missing
  EXPECT_TRUE(p.hasNetType);
  EXPECT_EQ(p.netType, 0x26);
  EXPECT_EQ(p.address, Address::fromText("198.51.100.7", 4000));
  EXPECT_EQ(p.level, 62);
  ASSERT_EQ(p.characters.size(), 1u);
  EXPECT_EQ(p.characters[0].address, Address::fromText("198.51.100.7", 4000));
  EXPECT_EQ(p.characters[0].agent, Address::fromText("10.0.0.2", 3478));
  EXPECT_EQ(p.characters[0].level, 62);
  EXPECT_EQ(p.characters[0].netType, 0x26);
  EXPECT_FALSE(p.characters[0].isV6);
}

TEST(PunchPacketParse, TokenRule) {
  struct Case {
    const char* what;
    bool haveEntry;
    uint32_t entry;
    bool active;
    const char* packet;
    uint16_t want;
  };
  const Case cases[] = {
      {"matching token", true, 5, false, "0402 0008 0451 0004 00000005", kMsgEcho},
      {"wrong token", true, 5, false, "0402 0008 0451 0004 00000006", 0},
      {"wrong token, active side, peer opens", true, 5, true, "04ff 0008 0451 0004 00000006",
       kMsgOpen},
      {"wrong token, active side, agent opening", true, 5, true, "0431 0008 0451 0004 00000006",
       kMsgAgentOpen},
      {"wrong token, passive side, peer opens", true, 5, false, "04ff 0008 0451 0004 00000006", 0},
      {"wrong token, active side, not an opening", true, 5, true, "0426 0008 0451 0004 00000006",
       0},
      {"no entry: taken", false, 0, false, "0403 0008 0451 0004 00000009", kMsgConfirm},
      {"zero-length attribute before the token", true, 5, false,
       "0401 000c 0443 0000 0451 0004 00000005", kMsgSyn},
      {"no token first", true, 5, false, "0401 000d 0443 0001 3e 0451 0004 00000005", 0},
      {"knock without attributes", true, 5, false, "0405 0000", kMsgKnock},
      {"port probe without attributes", true, 5, false, "0430 0000", kMsgPortProbe},
      {"token-checked message without any attribute", true, 5, false, "0401 0000", 0},
      {"only zero-length attributes", true, 5, false, "0402 0004 0443 0000", 0},
      {"unknown attribute after the token", true, 5, false,
       "0401 000c 0451 0004 00000005 0499 0001 00", 0},
  };
  for (const Case& c : cases) {
    std::map<std::string, uint32_t> tokens;
    if (c.haveEntry) tokens["peerB"] = c.entry;
    TokenCheck check{&tokens, "peerB", c.active};
    EXPECT_EQ(parseOf(unhex(c.packet), true, check).type, c.want) << c.what;
    if (!c.haveEntry) {
      EXPECT_EQ(tokens.at("peerB"), 9u) << c.what;
    }
  }
}

TEST(PunchPacketParse, RefusalKeepsWhatWasRead) {
  std::map<std::string, uint32_t> tokens{{"peerB", 5}};
  TokenCheck check{&tokens, "peerB", false};
  const Parsed p = parseOf(unhex("0401 0000 0451 0004 00000005 0400 0002 24 00 0499 0000 0499 0001 "
                                 "00"),
                           true, check);
  EXPECT_EQ(p.type, 0);
  EXPECT_TRUE(p.hasNetType);
  EXPECT_EQ(p.netType, 0x24);
}

TEST(PunchPacketParse, AddressWidthFollowsTheOwnCharacter) {
  // The lengths say 6, an IPv6 worker reads 18 bytes.
  const std::string packet = unhex(
      "0402 0000 0451 0004 00000005"
      "0442 0006 0fa0 20010db8000000000000000000000007"
      "0443 0001 3e");
  std::map<std::string, uint32_t> tokens{{"peerB", 5}};
  TokenCheck check{&tokens, "peerB", false};
  const Parsed p = parseOf(packet, false, check);
  EXPECT_EQ(p.type, kMsgEcho);
  EXPECT_EQ(p.address, Address::fromText("2001:db8::7", 4000));
  EXPECT_EQ(p.level, 62);
  // The same bytes read by an IPv4 worker run into garbage and are refused.
  EXPECT_EQ(parseOf(packet, true, check).type, 0);
}

TEST(PunchPacketParse, PredictionAndIgnoredAddresses) {
  const std::string packet = unhex(
      "0423 0000 0451 0004 00000005"
      "0445 0006 0d96 0a000002 0444 0006 0fa0 c6336407 0446 0006 0fa0 c0a80105"
      "0448 0007 01 fffe 0fa2 0014");
  std::map<std::string, uint32_t> tokens{{"peerB", 5}};
  TokenCheck check{&tokens, "peerB", false};
  const Parsed p = parseOf(packet, true, check);
  EXPECT_EQ(p.type, kMsgWait);
  EXPECT_FALSE(p.hasAddress);
  ASSERT_TRUE(p.hasPrediction);
  EXPECT_TRUE(p.prediction.flag);
  EXPECT_EQ(p.prediction.step, 0xFFFE);
  EXPECT_EQ(p.prediction.start, 4002);
  EXPECT_EQ(p.prediction.number, 20);
  Character target;
  apply(p, &target, nullptr);
  EXPECT_EQ(target.predictStep, -2);  // the step, signed
}

TEST(PunchPacketParse, EveryTruncationIsRefusedOrEndsOnABoundary) {
  const std::string full = unhex(kFullSetV4);
  // Attribute boundaries: after the token, NAT pair, address, level, character.
  const std::vector<size_t> boundaries = {12, 18, 28, 33, 52};
  for (size_t n = 0; n <= full.size(); ++n) {
    std::map<std::string, uint32_t> tokens;
    TokenCheck check{&tokens, "peerB", false};
    const uint16_t type = parseOf(full.substr(0, n), true, check).type;
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    EXPECT_EQ(type, boundary ? kMsgOpen : 0) << n << " bytes";
  }
}

TEST(PunchPacketApply, AnnouncedAddressesAreFilteredAndCapped) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.9", true},
      {"2001:db8::9", true},
      {"192.168.1.9", true},  // on this node's network (set below)
      {"192.168.2.9", false},
      {"10.1.2.3", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"fd00::5", false},
      {"127.0.0.1", false},
      {"127.5.6.7", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:224.0.0.5", false},
      {"::ffff:203.0.113.9", true},
  };
  setLocalNetworks({{Address::fromText("192.168.1.20", 0), 24}});
  for (const Case& c : cases)
    EXPECT_EQ(announceable(Address::fromText(c.address, 4000)), c.ok) << c.address;
  setLocalNetworks({});

  // A remote peer known by its name (agent 63 and outer 62).
  Peer remote(AF_INET);
  remote.addCharacter(Address::fromText("198.51.100.1", 3478), 63, 0x80);
  remote.addCharacter(Address::fromText("198.51.100.2", 4000), 62, 0x20);
  Parsed p;
  p.type = kMsgOpen;
  auto announce = [&p](const char* ip, int8_t level, const char* agent = "198.51.100.1") {
    ReceivedCharacter c;
    c.address = Address::fromText(ip, 4000);
    c.agent = Address::fromText(agent, 3478);
    c.level = level;
    c.netType = 0x20;
    c.isV6 = c.address.family() == AF_INET6;
    p.characters.push_back(c);
  };
  announce("127.0.0.1", 1);
  announce("224.0.0.1", 2);
  announce("255.255.255.255", 3);
  announce("0.0.0.0", 4);
  for (int8_t level = 10; level < 30; ++level) announce("203.0.113.9", level);
  announce("203.0.113.10", 62, "127.0.0.1");  // an update of a known pair, loopback agent
  // The target address is not moved to a loopback address either.
  p.hasAddress = true;
  p.address = Address::fromText("127.0.0.1", 53);
  Character target;
  target.address = Address::fromText("198.51.100.2", 4000);
  const size_t taken = apply(p, &target, &remote);
  EXPECT_EQ(remote.info.characters.size(), kMaxRemoteCharacters);
  EXPECT_EQ(taken, kMaxRemoteCharacters - 2 + 1);  // 6 new ones, the update
  EXPECT_EQ(target.address, Address::fromText("198.51.100.2", 4000));
  EXPECT_EQ(remote.info.agent, Address::fromText("198.51.100.1", 3478));
  for (const Character* c : remote.info.characters) EXPECT_TRUE(announceable(c->address));
  EXPECT_NE(remote.characterOf(Address::fromText("203.0.113.10", 4000)), nullptr);
}

}  // namespace
}  // namespace p2p::net::punch

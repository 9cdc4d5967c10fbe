// The peer network's byte layouts and small rules, as tables: base 62,
// address text, order and adaptation, peer names, the NAT type rule, the
// demultiplexer's prefix trees over a real loopback socket, the obfuscation
// framing, the path headers and features, the binding answer parser and the
// route tracer's packet and answers.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "net/Address.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/Trie.h"
#include "net/base62.h"
#include "net/helpers.h"
#include "net/net.h"
#include "net/stun/Detector.h"
#include "net/stun/Sensor.h"
#include "net/tracert/TraceRoute.h"

namespace p2p::net {
namespace {

// Turns each byte into two lowercase hex digits, high nibble first. For example, byte 0x3e gives
// '3' (0x3e >> 4) and then 'e' (0x3e & 0xF = 14). Failure messages print byte strings with it, and
// expectations compare against readable text.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The loop variable is unsigned char, so bytes above 0x7f index the digit table with 8..15
  // instead of shifting a negative value.
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 0xF]);
  }
  return s;
}

// Does the reverse of hex, reading two digits at a time in base 16. The i + 1 < size test skips an
// odd trailing digit, and a pair that is not hex makes std::stoi throw, which fails the test.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Parses "ip:port" text. A non-zero parseFrom records a failed EXPECT naming the text but still
// returns the address, so the tables stay one call per row.
Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

// A is digit zero and B is digit one, so the byte 0x3e (62 = 1*62 + 0) encodes as "BA". An
// all-zero input of any length encodes as the single digit "A".
TEST(Base62, EncodeTable) {
  struct {
    std::string bytes;
    std::string text;
  } rows[] = {
      {"", ""},
      {unhex("00"), "A"},
      {std::string(13, '\0'), "A"},
      {unhex("3e"), "BA"},   // 62
      {unhex("0001"), "B"},  // leading zero bytes leave no trace
      {unhex("0d96c0000201c350c633640720"), "WkL20rTh47pJnTIKc"},
  };
  for (auto& r : rows) {
    // encode works on the bytes it is given. Each row passes a copy, and the check below proves
    // the copy ends as all zero bytes.
    std::string work = r.bytes;
    EXPECT_EQ(base62::encode(reinterpret_cast<unsigned char*>(work.data()), work.size()), r.text)
        << hex(r.bytes);
    EXPECT_EQ(work, std::string(r.bytes.size(), '\0')) << "the work space ends all zero";
  }
}

// decode fills exactly the requested byte count, value ending in the last byte as encode reads it.
// Empty text gives all zeros, a character outside the alphabet gives false, and leading A digits
// change nothing.
TEST(Base62, DecodeIntoFixedSizes) {
  unsigned char out[13];
  ASSERT_TRUE(base62::decode("", out, 13));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 13), std::string(13, '\0'));
  EXPECT_FALSE(base62::decode("WkL-20", out, 13)) << "a minus sign is no digit";
  ASSERT_TRUE(base62::decode("WkL20rTh47pJnTIKc", out, 13));
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 13)), "0d96c0000201c350c633640720");
  ASSERT_TRUE(base62::decode("AAWkL20rTh47pJnTIKc", out, 13)) << "leading A digits add nothing";
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 13)), "0d96c0000201c350c633640720");
  // 2^104 needs 14 bytes: encode it, then ask for 13.
  std::string big = unhex("01") + std::string(13, '\0');
  // Encodes the value 1 followed by thirteen zero bytes, one byte longer than a name.
  const std::string text = base62::encode(reinterpret_cast<unsigned char*>(big.data()), big.size());
  unsigned char fourteen[14];
  EXPECT_TRUE(base62::decode(text, fourteen, 14));
  // The same text fits fourteen bytes but not thirteen, so decode reports the overflow with false
  // instead of truncating.
  EXPECT_FALSE(base62::decode(text, out, 13));
}

// Each row gives the input, parseFrom's result (0 parsed, 1 refused), the family left behind and
// the canonical text. Rows cover trailing junk, a missing port, port 65536 beyond 16 bits, an
// over-long octet, a bracketed IPv6 with and without its colon, and a bad IPv6 literal.
TEST(AddressText, ParseFromTable) {
  struct {
    const char* text;
    int result;
    int family;
    const char* shown;
  } rows[] = {
      {"239.255.255.250:1900", 0, AF_INET, "239.255.255.250:1900"},
      {"1.2.3.4:80x", 1, AF_INET, ""},
      {"1.2.3.4", 1, AF_INET, ""},
      {"1.2.3.4:65536", 1, AF_INET, ""},
      {"1234.2.3.4:80", 1, AF_INET, ""},
      {"[::1]:8080", 0, AF_INET6, "[::1]:8080"},
      {"[::1]8080", 1, 0, ""},
      {"[zz::1]:80", 1, 0, ""},
  };
  for (auto& r : rows) {
    Address a;
    EXPECT_EQ(a.parseFrom(r.text), r.result) << r.text;
    // Refused IPv4 rows still report AF_INET, while refused bracketed rows report 0. The family
    // alone therefore does not show whether parsing worked.
    EXPECT_EQ(a.family(), r.family) << r.text;
    if (r.result == 0) {
      EXPECT_EQ(a.toString(), r.shown);
    } else {
      // valid() is the check that matters after a failure, because the family can be set even when
      // the parse was refused.
      EXPECT_FALSE(a.valid()) << "a failed parse is never a usable address";
    }
  }
  // A default-constructed address prints as the empty string.
  EXPECT_EQ(Address().toString(), "");
}

TEST(AddressText, AdaptToTheSocketFamily) {
  EXPECT_EQ(adapt(addr("10.0.0.1:5000"), AF_INET6).toString(), "[::ffff:10.0.0.1]:5000");
  EXPECT_EQ(adapt(addr("[::ffff:10.0.0.1]:5000"), AF_INET).toString(), "10.0.0.1:5000");
  EXPECT_EQ(adapt(addr("[::1]:5000"), AF_INET).toString(), "127.0.0.1:5000");
  EXPECT_EQ(adapt(addr("[2001:db8::1]:5000"), AF_INET).family(), 0);
  EXPECT_EQ(adapt(addr("10.0.0.1:5000"), AF_INET).toString(), "10.0.0.1:5000");
}

TEST(AddressOrder, PortLowByteFirstThenIpFromTheLastByte) {
  // Port 256 is 01 00 on the wire: its low byte 00 weighs most, so it sorts
  // before port 1 (00 01).
  EXPECT_TRUE(addr("1.1.1.1:256") < addr("1.1.1.1:1"));
  // The order is strict: swapping the pair gives false.
  EXPECT_FALSE(addr("1.1.1.1:1") < addr("1.1.1.1:256"));
  // Same port: the last IP byte weighs most.
  EXPECT_TRUE(addr("9.0.0.1:80") < addr("1.0.0.2:80"));
  EXPECT_TRUE(addr("1.0.0.2:80") < addr("2.0.0.2:80"));
  // IPv6 bytes from the first; IPv4 (family 2) before IPv6 (family 10).
  EXPECT_TRUE(addr("[::1]:80") < addr("[::2]:80"));
  // For IPv6 the first differing byte decides: 0x20 of 2001 is below 0xfe of fe80.
  EXPECT_TRUE(addr("[2001::]:80") < addr("[fe80::]:80"));
  // The family outranks address and port, so the largest IPv4 address and port still sort before
  // the smallest IPv6 one.
  EXPECT_TRUE(addr("255.255.255.255:65535") < addr("[::1]:1"));
  // Equality ignores scope and flow.
  Address a = addr("[fe80::1]:5"), b = a;
  // Only the scope id and flow label of the copy change. Both == and < must then still treat the
  // two as the same address.
  b.in6.sin6_scope_id = 3;
  b.in6.sin6_flowinfo = 7;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b || b < a);
}

// IsHotspotWifi matches the inner address text against a list of prefixes. An empty address, an
// empty list, or a list holding only an empty prefix all give false, so an empty prefix never
// matches everything.
TEST(Hotspot, PrefixListOnTheInnerAddress) {
  const std::vector<std::string> list = {"172.20.10.", "192.168.43."};
  EXPECT_TRUE(IsHotspotWifi("192.168.43.17:5000", list, 0));
  EXPECT_FALSE(IsHotspotWifi("", list, 0));
  EXPECT_FALSE(IsHotspotWifi("192.168.43.17:5000", {}, 0));
  EXPECT_FALSE(IsHotspotWifi("192.168.43.17:5000", {""}, 0));
}

TEST(PeerName, TheExampleNameBothWays) {
  // Peer::of decodes the thirteen bytes from the Base62 table into agent address, outer address
  // and NAT byte. name() encodes them back to the same text.
  std::unique_ptr<Peer> p(Peer::of("WkL20rTh47pJnTIKc"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->info.agent.toString(), "192.0.2.1:3478");
  EXPECT_EQ(p->info.outer.toString(), "198.51.100.7:50000");
  EXPECT_EQ(p->info.netType, 0x20);
  EXPECT_EQ(p->info.family, 0);
  EXPECT_EQ(p->name(), "WkL20rTh47pJnTIKc");
  ASSERT_EQ(p->info.characters.size(), 2u);
  auto it = p->info.characters.begin();
  // Characters come out ordered by level, highest first. The level-63 agent character carries NAT
  // type 6, and the level-62 one carries the name's NAT byte.
  EXPECT_EQ((*it)->level, 63);
  EXPECT_EQ((*it)->netType, 6) << "agent characters carry 6";
  ++it;
  EXPECT_EQ((*it)->level, 62);
  EXPECT_EQ((*it)->netType, 0x20);

  // From the own side: the same addresses give the same name.
  Peer me(AF_INET);
  // Filling the same three fields on a fresh IPv4 peer gives the identical name, so decoding and
  // naming agree in both directions.
  me.info.agent = addr("192.0.2.1:3478");
  me.info.outer = addr("198.51.100.7:50000");
  me.info.netType = 0x20;
  EXPECT_EQ(me.name(), "WkL20rTh47pJnTIKc");
}

TEST(PeerName, RefusalsAndValidity) {
  // isValid only asks whether the text decodes to usable addresses. Peer::of also demands
  // canonical text without leading A digits and a detected NAT byte, so a valid name can still
  // yield no peer.
  EXPECT_EQ(Peer::of("AWkL20rTh47pJnTIKc"), nullptr) << "not canonical";
  EXPECT_TRUE(Peer::isValid("AWkL20rTh47pJnTIKc"));
  EXPECT_EQ(Peer::of("WkL-0rTh47pJnTIKc"), nullptr);
  EXPECT_FALSE(Peer::isValid("WkL-0rTh47pJnTIKc"));
  // The same addresses with the NAT byte 0x80: not detected, refused.
  std::string bytes = unhex("0d96c0000201c350c633640780");
  const std::string undetected =
      base62::encode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(Peer::of(undetected), nullptr);
  EXPECT_TRUE(Peer::isValid(undetected));
  // An agent of port 0 is no usable address.
  bytes = unhex("0000c0000201c350c633640720");
  const std::string noPort =
      base62::encode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  EXPECT_FALSE(Peer::isValid(noPort));
  EXPECT_EQ(Peer::of(noPort), nullptr);
}

TEST(PeerName, IPv6NamesAreLongAndDecodeAsIPv6) {
  Peer me(AF_INET6);
  me.info.agent = addr("[2001:db8::1]:3478");
  me.info.outer = addr("[2001:db8::77]:50000");
  me.info.netType = 0x00;
  const std::string name = me.name();
  // IPv6 peers carry 16-byte addresses, so the name grows from 17 to between 48 and 50 base62
  // characters. The decoded family is 1 instead of 0.
  EXPECT_GE(name.size(), 48u);
  EXPECT_LE(name.size(), 50u);
  std::unique_ptr<Peer> p(Peer::of(name));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->info.family, 1);
  EXPECT_EQ(p->info.outer.toString(), "[2001:db8::77]:50000");
  EXPECT_EQ(p->name(), name);
}

TEST(PeerCharacters, UpdatesOrderAndEvents) {
  Peer p(AF_INET);
  int added = 0;
  p.on(
      "new_character", [&](Peer*) { ++added; }, &p);
  // The second call has the same level and family, so it replaces the first character's address
  // instead of adding one. It raises no new_character event, and info.outer and info.netType keep
  // what the first call set.
  p.addCharacter(addr("203.0.113.1:1000"), 62, 0x26);
  p.addCharacter(addr("203.0.113.2:2000"), 62, 0x20);
  EXPECT_EQ(added, 1) << "an update raises nothing";
  EXPECT_EQ(p.info.characters.size(), 1u);
  EXPECT_EQ((*p.info.characters.begin())->address.toString(), "203.0.113.2:2000");
  EXPECT_EQ(p.info.outer.toString(), "203.0.113.1:1000") << "the slot keeps the first";
  EXPECT_EQ(p.info.netType, 0x26);
  p.addCharacter(addr("10.0.0.2:1000"), 0, 0x80);
  p.addCharacter(addr("203.0.113.9:3478"), 63, 0x80);
  p.addCharacter(addr("203.0.113.3:5000"), 1, 0x80);
  // Adding an IPv6 character switches info.family from 0 to 1.
  p.addCharacter(addr("[2001:db8::5]:5000"), 62, 0x80);  // family 0 -> 1, warned
  EXPECT_EQ(p.info.family, 1);
  std::vector<std::pair<int, int>> order;
  for (Character* c : p.info.characters) order.push_back({c->level, c->isV6});
  // Characters are ordered by level descending, and at the same level 62 the IPv6 character comes
  // before the IPv4 one.
  const std::vector<std::pair<int, int>> want = {{63, 0}, {62, 1}, {62, 0}, {1, 0}, {0, 0}};
  EXPECT_EQ(order, want);
  // A default Address is refused, so the count stays at five.
  p.addCharacter(Address(), 5, 0);  // refused
  EXPECT_EQ(p.info.characters.size(), 5u);
  // characterOf matches the port as well: the same IP one port off finds nothing.
  EXPECT_EQ(p.characterOf(addr("203.0.113.3:5000"))->level, 1);
  EXPECT_EQ(p.characterOf(addr("203.0.113.3:5001")), nullptr);
  // Removes the listeners registered with &p as owner, so the lambda that captures `added` is gone
  // before the peer is destroyed.
  p.offAll(&p);
}

// name() stays empty while the outer address is unusable, even once an agent is set. The next call
// after the outer address is filled in works the name out again.
TEST(PeerName, EmptyUntilTheOuterAddressIsUsable) {
  Peer me(AF_INET);
  EXPECT_EQ(me.name(), "");
  me.info.agent = addr("192.0.2.1:3478");
  EXPECT_EQ(me.name(), "");
  me.info.outer = addr("198.51.100.7:50000");
  me.info.netType = 0x20;
  EXPECT_EQ(me.name(), "WkL20rTh47pJnTIKc") << "computed again once usable";
}

// Each row gives a feature byte and the expected name. In these rows, 0x80 gives Unknown even with
// 0x40 set, and 0x40 alone gives Blocked. 0x20 with low bits 4 or 6 gives the two restricted
// cones, odd low bits give Dynamic, and any byte with 0x10 set gives Symmetric.
TEST(NatType, TheRuleFromFeatureBits) {
  struct {
    uint8_t bits;
    const char* name;
  } rows[] = {
      {0x80, "Unknown"},   {0xC0, "Unknown"},
      {0x40, "Blocked"},   {0x00, "FullCone"},
      {0x20, "FullCone"},  {0x24, "RestrictedCone"},
      {0x25, "Dynamic"},   {0x26, "PortRestrictedCone"},
      {0x27, "Dynamic"},   {0x30, "Symmetric"},
      {0x32, "Symmetric"}, {0x38, "Symmetric"},
  };
  // std::hex makes a failure message show the feature byte in hex.
  for (auto& r : rows) EXPECT_STREQ(natTypeName(r.bits), r.name) << std::hex << int(r.bits);
}

// --- sockets: a test engine loop and a plain sender on loopback.

class RecordingBus : public Bus {
 public:
  // Registers itself for datagrams from `from` whose bytes start with `feat`. It records every
  // payload delivered and answers result_ (1 unless given) from receive.
  RecordingBus(Socket* s, const Address& from, const std::string& feat, int result = 1)
      : Bus(s), result_(result) {
    recvAddr = from;
    feature = feat;
    s->match(from, reinterpret_cast<const unsigned char*>(feature.data()), feature.size(), this);
  }
  // Unregisters with the same address and feature, so the socket's tree does not keep a pointer to
  // a destroyed path.
  ~RecordingBus() override {
    socket->unmatch(recvAddr, reinterpret_cast<const unsigned char*>(feature.data()),
                    feature.size(), this);
  }
  int receive(const unsigned char* bytes, size_t length) override {
    got.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return result_;
  }
  std::vector<std::string> got;
  int result_;
};

// The fixture holds a sync application and a Socket on an ephemeral loopback port. It also holds a
// plain UDP sender bound to loopback, whose fixed source address (senderAddr_) paths can match on.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    ASSERT_NE(kEngine, nullptr);
    net::init();
    sock_ = Socket::create();
    // The fixture's own reference. TearDown releases it unless a test already did so and cleared
    // sock_.
    sock_->retain();
    // Port 0 lets the kernel choose a port; getsockname below reads it back for sendRaw.
    sock_->local = Address::fromText("127.0.0.1", 0);
    ASSERT_EQ(sock_->prepare(), 0);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(sock_->fd, reinterpret_cast<sockaddr*>(&own), &len), 0);
    port_ = ntohs(own.sin_port);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding the sender fixes its source port before the first send, so senderAddr_ equals the
    // source of every datagram the socket sees.
    ASSERT_EQ(bind(sender_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    len = sizeof any;
    getsockname(sender_, reinterpret_cast<sockaddr*>(&any), &len);
    senderAddr_ = Address(reinterpret_cast<sockaddr*>(&any), len);
  }
  void TearDown() override {
    if (sock_) sock_->release();
    ::close(sender_);
    net::destroy();
    app_.reset();
  }
  // Sends the bytes as one datagram to the socket's port and asserts that the whole datagram went
  // out.
  void sendRaw(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(sender_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  // Runs the loop until `done` or two seconds passed.
  template <class F>
  bool pump(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      const timeval slice{0, 20000};
      // The 20 ms exit bounds each EVLOOP_ONCE pass, so done() is checked again even when no event
      // fires.
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  std::unique_ptr<SyncApplication> app_;
  Socket* sock_ = nullptr;
  int sender_ = -1;
  uint16_t port_ = 0;
  Address senderAddr_;
};

// Counts the entries of /proc/self/fd, which are the process's open descriptors on Linux.
size_t openDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Two more prepare calls leave the count of open descriptors and of added events unchanged. Each
// call therefore gives up the previous descriptor and read event, and the new descriptor is
// non-blocking.
TEST_F(SocketTest, PreparingAnOpenSocketAgainClosesTheOldDescriptorAndEvent) {
  const size_t fds = openDescriptors();
  const int events = event_base_get_num_events(kEngine, EVENT_BASE_COUNT_ADDED);
  ASSERT_EQ(sock_->prepare(), 0);
  ASSERT_EQ(sock_->prepare(), 0);
  EXPECT_EQ(openDescriptors(), fds) << "no descriptor leaks";
  EXPECT_EQ(event_base_get_num_events(kEngine, EVENT_BASE_COUNT_ADDED), events) << "one read event";
  int flags = fcntl(sock_->fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
}

// Within the sender's tree the longest matching prefix wins, so 0501 beats 05. A datagram with no
// match there goes to the wildcard tree under kEmptyAddr. 07dd matches in neither tree, and its
// two bytes are the only ones counted as unclaimed.
TEST_F(SocketTest, LongestFeatureWinsThenTheWildcard) {
  RecordingBus five(sock_, senderAddr_, unhex("05"));
  RecordingBus fiveOne(sock_, senderAddr_, unhex("0501"));
  RecordingBus wild(sock_, kEmptyAddr, unhex("06"));
  sendRaw(unhex("0501aa"));
  sendRaw(unhex("0502bb"));
  sendRaw(unhex("06cc"));
  sendRaw(unhex("07dd"));  // nobody's: unclaimed
  sendRaw(unhex("05"));    // one byte: dropped before any path
  ASSERT_TRUE(pump([&] { return kStat->unclaimedBytes >= 2; }));
  EXPECT_EQ(fiveOne.got, std::vector<std::string>{unhex("0501aa")});
  EXPECT_EQ(five.got, std::vector<std::string>{unhex("0502bb")});
  EXPECT_EQ(wild.got, std::vector<std::string>{unhex("06cc")}) << "no tree match: the wildcard";
  EXPECT_EQ(kStat->unclaimedBytes, 2u);
  // The path records the source of the last delivery and encVer 0 because the datagram came plain.
  EXPECT_EQ(fiveOne.lastSrc, senderAddr_);
  EXPECT_EQ(fiveOne.encVer, 0);
}

// unmatch answers 1 when it refuses: a path may remove only its own feature, and only from a tree
// that exists. Deleting `a` takes out 05, while the sender's tree stays because 0601 is still in
// it.
TEST_F(SocketTest, UnmatchRefusesAForeignPathAndDropsEmptyTrees) {
  auto* a = new RecordingBus(sock_, senderAddr_, unhex("05"));
  RecordingBus other(sock_, senderAddr_, unhex("0601"));
  const unsigned char f05 = 0x05;
  EXPECT_EQ(sock_->unmatch(senderAddr_, &f05, 1, &other), 1) << "not its feature";
  EXPECT_EQ(sock_->unmatch(kEmptyAddr, &f05, 1, a), 1) << "no tree";
  delete a;
  EXPECT_EQ(sock_->tries.count(senderAddr_), 1u) << "0601 is still registered";
  sendRaw(unhex("0601"));
  ASSERT_TRUE(pump([&] { return !other.got.empty(); }));
}

// A WaitBus registers the template's feature under the template's aim. When another path registers
// the same feature there, the WaitBus leaves kWaitBuses and is deleted. The new path then gets the
// datagrams and the template gets none.
TEST_F(SocketTest, AReplacedWaitingPathIsDeleted) {
  RecordingBus tmpl(sock_, senderAddr_, unhex("0405"));
  tmpl.aim = senderAddr_;
  // A waiting path registers the template's feature under its aim.
  auto* wait = new WaitBus(sock_, &tmpl, "PeerX");
  kWaitBuses->insert(wait);
  RecordingBus fresh(sock_, senderAddr_, unhex("0405"));
  EXPECT_EQ(kWaitBuses->count(wait), 0u) << "taken out of the waiting set and deleted";
  sendRaw(unhex("0405ee"));
  ASSERT_TRUE(pump([&] { return !fresh.got.empty(); }));
  EXPECT_TRUE(tmpl.got.empty());
}

TEST_F(SocketTest, AHandlerMayDeleteTheSocket) {
  // The path deletes the socket (its last holder goes) and answers 0: the
  // loop stops without touching the socket (the sanitizer build checks).
  Socket* s = sock_;
  auto* bus = new Bus(s);
  bus->feature = unhex("09");
  s->match(kEmptyAddr, reinterpret_cast<const unsigned char*>(bus->feature.data()), 1, bus);
  bool ran = false;
  // The handler clears sock_ so TearDown does not release a second time. It drops the fixture's
  // reference, and deleting the bus removes the last holder. 09bb is sent as well, so more data is
  // waiting when the handler returns 0.
  bus->onBytes = [&, s, bus](const unsigned char*, size_t) {
    ran = true;
    sock_ = nullptr;
    s->release();  // the test's reference
    delete bus;    // the path's: the socket goes
    return 0;
  };
  sendRaw(unhex("09aa"));
  sendRaw(unhex("09bb"));
  ASSERT_TRUE(pump([&] { return ran; }));
}

// A framed datagram is deciphered before dispatch. The payload 0501000000 then reaches the path
// for 05, and encVer becomes 1.
TEST_F(SocketTest, ObfuscatedDatagramsAreDecipheredPlainOnesPassAsTheyAre) {
  RecordingBus xntp(sock_, senderAddr_, unhex("05"));
  // Framed by hand with r = 0x5AC3E7B4 and the default key material.
  sendRaw(unhex("b4e5a9dc257a6e43687f3435343b39"));
  ASSERT_TRUE(pump([&] { return xntp.got.size() == 1; }));
  EXPECT_EQ(hex(xntp.got[0]), "0501000000");
  EXPECT_EQ(xntp.encVer, 1);
  // Two to four bytes are never taken as framed.
  sendRaw(unhex("0504"));
  sendRaw(unhex("05040004"));
  // Both short datagrams are delivered exactly as sent, which makes three deliveries in all.
  ASSERT_TRUE(pump([&] { return xntp.got.size() == 3; }));
  EXPECT_EQ(xntp.got[1], unhex("0504"));
  EXPECT_EQ(xntp.encVer, 0);
}

// The receive path's three settings are read from the tree once after each
// change of it, not for every datagram, and a change counts from the next
// datagram on.
TEST_F(SocketTest, ReceiveSettingsAreReadOncePerConfigurationChange) {
  RecordingBus xntp(sock_, senderAddr_, unhex("05"));
  const std::string framed = unhex("b4e5a9dc257a6e43687f3435343b39");  // default key
  std::vector<std::string> lines;
  // A logger hook collects every line. Restore puts the logger back and disables the net channel
  // even when an ASSERT returns early.
  p2p::logger::set([&](const char* t) { lines.emplace_back(t); }, nullptr, nullptr, nullptr,
                   nullptr);
  p2p::logger::enable("net", 0);
  struct Restore {
    ~Restore() {
      p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
      p2p::logger::disable("net");
    }
  } restore;
  // Counts only lines beginning "[NET]socket ", the socket's receive log.
  auto socketLines = [&] {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.rfind("[NET]socket ", 0) == 0) ++n;
    return n;
  };

  sendRaw(framed);
  ASSERT_TRUE(pump([&] { return xntp.got.size() == 1; }));
  EXPECT_EQ(hex(xntp.got[0]), "0501000000");
  // settingsReads counts reads of the receive settings from the tree. After the first datagram it
  // must not grow over thirty more.
  const uint64_t reads = Socket::settingsReads();
  for (int i = 0; i < 30; ++i) sendRaw(framed);
  ASSERT_TRUE(pump([&] { return xntp.got.size() == 31; }));
  EXPECT_EQ(Socket::settingsReads(), reads) << "no read of the tree per datagram";
  EXPECT_EQ(socketLines(), 31u) << "shorter than the default log length: logged";

  // Deciphering off, nothing logged in full: from the next datagram on.
  ASSERT_EQ(kConfig->produce("net"), 0);
  ASSERT_EQ(kConfig->set<int>("net/enable_socket_decrypt", 0), 0);
  ASSERT_EQ(kConfig->set<int>("net/socket_recv_log_length", 0), 0);
  lines.clear();
  // Prefixing 05 makes the datagram route to the 05 path. With deciphering off it must arrive byte
  // for byte as sent.
  for (int i = 0; i < 10; ++i) sendRaw(unhex("05") + framed);
  ASSERT_TRUE(pump([&] { return xntp.got.size() == 41; }));
  EXPECT_EQ(xntp.got.back(), unhex("05") + framed) << "passes as it came";
  EXPECT_EQ(xntp.encVer, 0);
  EXPECT_EQ(socketLines(), 0u);
  // Two set calls after produce lead to a single read, done when the next datagram arrives.
  EXPECT_EQ(Socket::settingsReads(), reads + 1) << "read once after the change";

  // Other key material: what the old key framed is no longer taken as
  // framed, what the new one frames is deciphered.
  ASSERT_EQ(kConfig->set<int>("net/enable_socket_decrypt", 1), 0);
  ASSERT_EQ(kConfig->set<int>("net/enable_socket_encrypt", 1), 0);
  // Merges new key material into the net branch.
  ASSERT_EQ(kConfig->update("net", R"({"socket_encrypt_key":"0123456789abcdef"})"), 0);
  const uint64_t unclaimed = kStat->unclaimedBytes;
  sendRaw(framed);
  // Under the new key the old framing is not recognised, and its first byte is not 05. The whole
  // datagram therefore counts as unclaimed.
  ASSERT_TRUE(pump([&] { return kStat->unclaimedBytes == unclaimed + framed.size(); }))
      << "taken as it came, nobody's";
  EXPECT_EQ(xntp.got.size(), 41u);
  p2p::Buffer out;
  out.add(unhex("0501aabbcc"));
  // Frames with version 1 and the new key, so the socket must decipher its own sending side's
  // framing.
  sock_->encryptPacket(1, out);
  sendRaw(out.toString());
  ASSERT_TRUE(pump([&] { return xntp.got.size() == 42; }));
  EXPECT_EQ(hex(xntp.got.back()), "0501aabbcc");
  EXPECT_EQ(xntp.encVer, 1);
  EXPECT_EQ(Socket::settingsReads(), reads + 2);
}

// encryptPacket leaves the buffer as it was while net/enable_socket_encrypt is off. Once on,
// payloads from 2 to 345 bytes (0501 plus i*7 filler for i up to 49) grow when framed.
// decryptPacket then sets offset to where the original payload starts.
TEST(Obfuscation, RoundTripWhenSendingIsSwitchedOn) {
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  Socket* s = Socket::create();
  s->retain();
  p2p::Buffer b;
  b.add(unhex("0501020304050607"));
  s->encryptPacket(1, b);
  EXPECT_EQ(hex(b.toString()), "0501020304050607") << "off by default";
  kConfig->produce("net");
  kConfig->set<int>("net/enable_socket_encrypt", 1);
  for (int i = 0; i < 50; ++i) {
    p2p::Buffer c;
    const std::string payload = unhex("0501") + std::string(static_cast<size_t>(i * 7), 'x');
    c.add(payload);
    s->encryptPacket(1, c);
    std::string framed = c.toString();
    ASSERT_GT(framed.size(), payload.size());
    size_t offset = 0;
    ASSERT_TRUE(Socket::decryptPacket(reinterpret_cast<unsigned char*>(framed.data()),
                                      framed.size(), offset));
    EXPECT_EQ(framed.substr(offset), payload);
  }
  p2p::Buffer v2;
  v2.add(unhex("0501"));
  s->encryptPacket(2, v2);  // above net/max_socket_encrypt_ver
  EXPECT_EQ(hex(v2.toString()), "0501");
  s->release();
}

// --- path layouts

struct TwoPeers {
  // Builds a local and a remote peer with agent and outer addresses of one family and NAT bytes
  // 0x20 and 0x26. Each gets a character pointing at its peer and using its outer address.
  TwoPeers(bool v6) {
    if (v6) {
      local.info.agent = Address::fromText("2001:db8::a", 3478);
      local.info.outer = Address::fromText("2001:db8::1", 1111);
      remote.info.agent = Address::fromText("2001:db8::b", 3478);
      remote.info.outer = Address::fromText("2001:db8::2", 2222);
    } else {
      local.info.agent = Address::fromText("192.0.2.1", 3478);
      local.info.outer = Address::fromText("198.51.100.1", 1111);
      remote.info.agent = Address::fromText("192.0.2.2", 3478);
      remote.info.outer = Address::fromText("198.51.100.2", 2222);
    }
    local.info.netType = 0x20;
    remote.info.netType = 0x26;
    l.peer = &local;
    l.address = local.info.outer;
    r.peer = &remote;
    r.address = remote.info.outer;
  }
  Peer local, remote;
  Character l, r;
};

TEST(PathLayout, IPv4HeadersAndFeatures) {
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  Socket* s = Socket::create();
  s->retain();
  TwoPeers p(false);
  {
    // 21 bytes: two kind bytes, three 6-byte IPv4 address fields and one NAT byte. The feature is
    // the same layout seen from the other side.
    DirectBus d(s, &p.l, &p.r);
    // 06 FC, R.addr, L.agent, L.outer, L.nat
    EXPECT_EQ(hex(d.header),
              "06fc08aec6336402"
              "0d96c0000201"
              "0457c6336401"
              "20");
    // 06 FC, L.addr, R.agent, R.outer, R.nat
    EXPECT_EQ(hex(d.feature),
              "06fc0457c6336401"
              "0d96c0000202"
              "08aec6336402"
              "26");
    EXPECT_EQ(d.header.size(), 21u);
    // A direct path sends to the remote character's address and accepts from any source through
    // kEmptyAddr.
    EXPECT_EQ(d.aim, p.r.address);
    EXPECT_EQ(d.recvAddr, kEmptyAddr);
  }
  {
    // A TURN path drops the NAT byte: a 20-byte header and a 14-byte feature. It sends to the
    // remote agent and receives under the local agent's address.
    TURNBus t(s, &p.l, &p.r);
    EXPECT_EQ(hex(t.header),
              "06fb08aec6336402"
              "0d96c0000201"
              "0457c6336401");
    EXPECT_EQ(hex(t.feature),
              "06fb0d96c0000202"
              "08aec6336402");
    EXPECT_EQ(t.aim, p.remote.info.agent);
    EXPECT_EQ(t.recvAddr, p.local.info.agent);
  }
  {
    ForwardBus f(s, &p.l, &p.r);
    EXPECT_EQ(hex(f.header),
              "06fc08aec6336402"
              "08aec6336402"
              "0d96c0000201"
              "0457c6336401"
              "20");
    // The forwarding header repeats the remote address, giving 2 + 4*6 + 1 = 27 bytes. Its feature
    // has the 21-byte direct layout.
    EXPECT_EQ(f.header.size(), 27u);
    EXPECT_EQ(f.feature.size(), 21u);
  }
  {
    ListenBus lb(s, p.l.address, p.local.info.agent);
    EXPECT_EQ(hex(lb.feature), "06fc0457c6336401");
  }
  {
    STUNBus st(s, p.remote.info.agent, p.remote.info.agent);
    // A binding header is 8 fixed bytes followed by the path's 12-byte transaction id.
    EXPECT_EQ(hex(st.header.substr(0, 8)), "0001000012213443");
    EXPECT_EQ(st.header.substr(8), std::string(reinterpret_cast<char*>(st.transactionId), 12));
    EXPECT_EQ(hex(st.feature), "01");
  }
  // Each path's destructor unregisters its feature, so the socket ends with no trees.
  EXPECT_TRUE(s->tries.empty()) << "every path took its feature out again";
  s->release();
}

// IPv6 address fields take 18 bytes. That gives direct 2 + 3*18 + 1 = 57, TURN header 2 + 3*18 =
// 56 and feature 2 + 2*18 = 38, forwarding 2 + 4*18 + 1 = 75, and a 20-byte listening feature.
TEST(PathLayout, IPv6SizesAndTheListeningPathsLengthRule) {
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  Socket* s = Socket::create();
  s->retain();
  TwoPeers p6(true);
  {
    DirectBus d(s, &p6.l, &p6.r);
    EXPECT_EQ(d.header.size(), 57u);
    EXPECT_EQ(d.feature.size(), 57u);
    TURNBus t(s, &p6.l, &p6.r);
    EXPECT_EQ(t.header.size(), 56u);
    EXPECT_EQ(t.feature.size(), 38u);
    ForwardBus f(s, &p6.l, &p6.r);
    EXPECT_EQ(f.header.size(), 75u);
    ListenBus lb(s, p6.l.address, p6.local.info.agent);
    EXPECT_EQ(lb.feature.size(), 20u);
    int taken = 0;
    lb.onBuffer = [&](Bus*, p2p::Buffer&) { return ++taken; };
    std::string dgram(57, '\0');
    // A datagram only as long as the 57-byte header is refused, and onBuffer is not called.
    EXPECT_EQ(lb.receive(reinterpret_cast<const unsigned char*>(dgram.data()), dgram.size()), 0);
    dgram += unhex("04");
    EXPECT_EQ(lb.receive(reinterpret_cast<const unsigned char*>(dgram.data()), dgram.size()), 0)
        << "ends inside the message type: refused, nothing read past the end";
    dgram += unhex("ff");
    // With the byte after 04 present, the datagram is accepted and onBuffer's ++taken returns 1.
    EXPECT_EQ(lb.receive(reinterpret_cast<const unsigned char*>(dgram.data()), dgram.size()), 1);
  }
  TwoPeers p4(false);
  ListenBus lb(s, p4.l.address, p4.local.info.agent);
  std::vector<int> seen;
  lb.onBuffer = [&](Bus*, p2p::Buffer& b) {
    seen.push_back(static_cast<int>(b.length()));
    return 1;
  };
  // Rows after a 21-byte IPv4 header: the header must be followed by two bytes starting 04. In
  // these rows, second byte 0x30 is refused while 0x31 and 0xff are taken.
  struct {
    std::string tail;  // bytes 21.. of a datagram of 21 filler bytes
    int result;
  } rows[] = {
      {unhex("04ff"), 1}, {unhex("0431"), 1}, {unhex("0430"), 0}, {"", 0}, {unhex("04"), 0}};
  for (auto& r : rows) {
    const std::string dgram = std::string(21, '\x11') + r.tail;
    EXPECT_EQ(lb.receive(reinterpret_cast<const unsigned char*>(dgram.data()), dgram.size()),
              r.result)
        << hex(r.tail);
  }
  // Twenty bytes, one short of the header, are refused before any field is read.
  const std::string twenty(20, '\x11');
  EXPECT_EQ(lb.receive(reinterpret_cast<const unsigned char*>(twenty.data()), 20), 0);
  EXPECT_EQ(seen, (std::vector<int>{15, 15})) << "the bytes after the 8-byte feature";
  s->release();
}

// TURN send returns 23 (20-byte header plus 3 payload bytes) and then strips the header off the
// caller's buffer. A binding send of 4 bytes returns 24 and empties the buffer.
TEST(PathLayout, SendsLeaveTheCallersBufferAsTheKindPromises) {
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  net::init();
  Socket* s = Socket::create();
  s->retain();
  s->local = Address::fromText("127.0.0.1", 0);
  ASSERT_EQ(s->prepare(), 0);
  TwoPeers p(false);
  // Loopback port 9 gives the sends a real destination; nothing needs to answer.
  p.r.address = Address::fromText("127.0.0.1", 9);  // discard port on loopback
  p.remote.info.agent = Address::fromText("127.0.0.1", 9);
  {
    TURNBus t(s, &p.l, &p.r);
    p2p::Buffer b;
    b.add(unhex("050102"));
    EXPECT_EQ(t.send(b, 64), 23);
    EXPECT_EQ(hex(b.toString()), "050102") << "the header is taken off again";
    STUNBus st(s, p.remote.info.agent, p.remote.info.agent);
    p2p::Buffer q;
    q.add(unhex("00030004"));
    EXPECT_EQ(st.send(q, 64), 24);
    EXPECT_EQ(q.length(), 0u) << "a binding send consumes the buffer";
    // An IPv6 destination on an IPv4 socket is unusable: nothing is sent.
    DirectBus d(s, &p.l, &p.r);
    d.aimAt(Address::fromText("2001:db8::1", 9));
    p2p::Buffer c;
    c.add(unhex("05"));
    EXPECT_EQ(d.send(c, 64), 0);
  }
  s->release();
  net::destroy();
}

// --- binding answers

TEST(BindingAnswer, AttributeParsingTable) {
  const std::string mapped = unhex("000100080001c350c6336407");  // 198.51.100.7:50000
  const std::string changed = unhex(
      "000500080001"
      "0d97"
      "c0000202");  // 192.0.2.2:3479
  struct {
    const char* name;
    std::string attrs;
    bool complete;
    const char* mappedText;
  } rows[] = {
      {"mapped then changed", mapped + changed, true, "198.51.100.7:50000"},
      {"an unknown attribute between", mapped + unhex("80200008") + std::string(8, '\0') + changed,
       true, "198.51.100.7:50000"},
      {"nothing", "", true, ""},
      {"last attribute cut short", mapped + changed.substr(0, changed.size() - 1), false, ""},
      {"three bytes left", mapped + unhex("000100"), false, ""},
      {"length beyond the end", unhex("80200010") + std::string(8, '\0'), false, ""},
      {"unknown family", unhex("000100080003c350c6336407"), false, ""},
      {"IPv6 layout does not fit", unhex("000100140002c350") + std::string(10, '\0'), false, ""},
  };
  for (auto& r : rows) {
    const auto a = stun::parseAttributes(reinterpret_cast<const unsigned char*>(r.attrs.data()),
                                         r.attrs.size());
    EXPECT_EQ(a.complete, r.complete) << r.name;
    // Addresses are checked only on complete rows that carry a mapped address; the empty row has
    // none.
    if (r.complete && *r.mappedText) {
      EXPECT_EQ(a.mapped.toString(), r.mappedText) << r.name;
      EXPECT_EQ(a.changed.toString(), "192.0.2.2:3479") << r.name;
    }
  }
}

// --- the default gateway from the kernel's routing table

TEST(DefaultGateway, TheDefaultRouteWithTheLowestMetric) {
  // Kernel route table text: hex fields are in the kernel's byte order, so 0101E70A reads as
  // 10.231.1.1. Only routes with destination 0 and the up and gateway flag bits (0003) count, and
  // the lowest metric wins.
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\n";
  const std::string lan = "eth0\t0001E70A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\n";
  const std::string eth = "eth0\t00000000\t0101E70A\t0003\t0\t0\t100\t00000000\t0\n";
  const std::string wifi = "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\n";
  // Flags 0002 lack the up bit, so this route is passed over despite metric 1.
  const std::string down = "eth1\t00000000\t0102A8C0\t0002\t0\t0\t1\t00000000\t0\n";
  // Flags 0007 with mask FFFFFFFF mark a host route to one address, which is not a default route.
  const std::string host = "eth0\t0501E70A\t0101E70A\t0007\t0\t0\t0\tFFFFFFFF\t0\n";
  const struct {
    const char* name;
    std::string table;
    const char* gateway;  // "" none
  } rows[] = {
      {"one default route", head + lan + eth, "10.231.1.1"},
      {"the lower metric wins, in either order", head + wifi + eth, "10.231.1.1"},
      {"the lower metric wins, first", head + eth + wifi, "10.231.1.1"},
      {"a route that is not up is no way out", head + down + wifi, "192.168.1.1"},
      {"a host route through a router is no default", head + lan + host, ""},
      {"only the heading", head, ""},
      {"nothing", "", ""},
      {"a line of garbage is skipped", head + "eth0 zz 0101E70A 0003 0 0 1 00000000\n" + wifi,
       "192.168.1.1"},
  };
  for (const auto& r : rows) {
    const Address g = defaultGatewayIn(r.table);
    if (*r.gateway) {
      EXPECT_EQ(g.family(), AF_INET) << r.name;
      EXPECT_EQ(g.ipText(), r.gateway) << r.name;
    } else {
      EXPECT_NE(g.family(), AF_INET) << r.name;
    }
  }
}

// The port mapping forwards only to an address of the node's own.
TEST(OwnAddress, OnlyTheInterfacesOwnAddressesNotTheirNetworks) {
  // Only the interface addresses themselves count, whatever the port. A neighbour and the
  // broadcast address of the same /24 do not, and neither does the v4-mapped IPv6 form. The empty
  // list at the end restores the shared state for other tests.
  setLocalNetworks(
      {{Address::fromText("10.231.8.2", 0), 24}, {Address::fromText("fd00::2", 0), 64}});
  EXPECT_TRUE(isOwnAddress(Address::fromText("10.231.8.2", 5000)));
  EXPECT_TRUE(isOwnAddress(Address::fromText("fd00::2", 1)));
  EXPECT_FALSE(isOwnAddress(Address::fromText("10.231.8.3", 5000))) << "a neighbour";
  EXPECT_FALSE(isOwnAddress(Address::fromText("10.231.8.255", 5000))) << "the broadcast address";
  EXPECT_FALSE(isOwnAddress(Address::fromText("::ffff:10.231.8.2", 5000))) << "another family";
  EXPECT_FALSE(isOwnAddress(Address()));
  setLocalNetworks({});
}

// --- binding sensors' resend schedule

TEST_F(SocketTest, ResendWaitsFollowTheMeasuredRoundTrip) {
  Detector d;
  d.engine = kEngine;
  d.setSocket(sock_);
  d.setServers({Address::fromText("127.0.0.1", 9)});
  // With rtt 0.5 s the first wait is 1.5 s (tv_sec 1, tv_usec 500000). retryOverride 3 allows
  // three requests before the Access probe gives up.
  d.rtt = 0.5;
  d.retryOverride = 3;
  d.enter(stun::Access);
  ASSERT_NE(d.sensor, nullptr);
  EXPECT_EQ(d.sensor->timeout.tv_sec, 1);
  EXPECT_EQ(d.sensor->timeout.tv_usec, 500000) << "three times the round trip";
  // Each timer fire resends and counts down retryTimes_, and every later wait is one second.
  d.sensor->onTimer();
  EXPECT_EQ(d.sensor->timeout.tv_sec, 1);
  EXPECT_EQ(d.sensor->timeout.tv_usec, 0) << "then one second each";
  EXPECT_EQ(d.sensor->retryTimes_, 2);
  int errors = 0;
  d.on("error", [&](Detector*) { ++errors; });
  d.sensor->onTimer();
  d.sensor->onTimer();
  EXPECT_EQ(errors, 1) << "the third unanswered request ends the Access probe";
  EXPECT_EQ(d.lastErrorMessage(), "Access stun timeout 127.0.0.1:9");
  // Detaches the detector from the fixture's socket before both go away.
  d.setSocket(nullptr);
}

TEST(DetectorServers, AUsableFallbackIsKept) {
  // kServer is static and shared, so it is cleared before and after the test.
  Detector::kServer = Address();
  Detector d;
  // The first usable server also becomes the fallback kServer. Later lists change d.server but
  // leave the fallback in place.
  d.setServers({Address::fromText("127.0.0.1", 1000)});
  EXPECT_EQ(Detector::kServer.port(), 1000);
  d.setServers({Address::fromText("127.0.0.1", 2000)});
  EXPECT_EQ(Detector::kServer.port(), 1000) << "kept";
  EXPECT_EQ(d.server.port(), 2000);
  d.setServers({});
  EXPECT_EQ(d.servers.size(), 0u);
  Detector::kServer = Address();
}

// --- route tracer

TEST(RouteTracer, DisabledByError6ThenDeaf) {
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  ICMPTraceRoute t;
  std::vector<std::string> events;
  t.on("error", [&](TraceRoute*) { events.push_back("error"); });
  t.on("complete", [&](TraceRoute*) { events.push_back("complete"); });
  t.on("gateway", [&](TraceRoute*) { events.push_back("gateway"); });
  // Error code 6 disables the tracer: it emits error and then complete, sets ttl to 0 and marks
  // itself done.
  t.error(6, "disable tracert");
  EXPECT_EQ(events, (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(t.ttl, 0);
  EXPECT_TRUE(t.done);
  EXPECT_EQ(t.lastErrorCode(), 6);
  // A time-exceeded answer afterwards is ignored.
  std::string answer(20, '\0');
  // The answer is a 20-byte IPv4 header (0x45: version 4, five words) and an 8-byte ICMP header of
  // type 11. Then come the quoted IPv4 header and the start of the echo request (type 8) with the
  // tracer's identifier.
  answer[0] = 0x45;
  answer += unhex(
      "0b000000"
      "00000000");
  answer += std::string(1, '\x45') + std::string(19, '\0');
  answer += unhex("08000000") + std::string(1, static_cast<char>(t.identifier >> 8)) +
            std::string(1, static_cast<char>(t.identifier & 0xFF));
  // Once done, the tracer emits nothing more even for an answer carrying its own identifier.
  t.onRecv(Address::fromText("192.168.1.1", 0),
           reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
  EXPECT_EQ(events.size(), 2u);
}

TEST(RouteTracer, EchoPacketAndAnswers) {
  std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
  ICMPTraceRoute t;
  unsigned char packet[64];
  t.identifier = 0xF7FF;  // makes the checksum 0: sent as FFFF
  t.packData(packet, sizeof packet);
  // Type 8 is an echo request; bytes 2 and 3 hold the checksum.
  EXPECT_EQ(packet[0], 8);
  EXPECT_EQ(packet[2], 0xFF);
  EXPECT_EQ(packet[3], 0xFF);
  t.identifier = 0x1234;
  t.packData(packet, sizeof packet);
  // A ones'-complement sum over a packet that includes its correct checksum comes to zero.
  EXPECT_EQ(internetChecksum(packet, sizeof packet), 0) << "a correct checksum sums to zero";
  // Builds the same answer layout as above for any quoted identifier and ICMP type.
  auto answerFrom = [&](uint16_t id, unsigned type) {
    std::string a(20, '\0');
    a[0] = 0x45;
    a += std::string(1, static_cast<char>(type)) + unhex(
                                                       "000000"
                                                       "00000000");
    a += std::string(1, '\x45') + std::string(19, '\0');
    a += unhex("08000000") + std::string(1, static_cast<char>(id >> 8)) +
         std::string(1, static_cast<char>(id & 0xFF));
    return a;
  };
  std::vector<std::string> events;
  t.on("gateway", [&](TraceRoute* x) { events.push_back("gateway " + x->hop.ipText()); });
  t.on("complete", [&](TraceRoute*) { events.push_back("complete"); });
  t.on("error",
       [&](TraceRoute* x) { events.push_back("error " + std::to_string(x->lastErrorCode())); });
  // An answer that quotes another identifier belongs to someone else's probe and is ignored.
  std::string other = answerFrom(0x9999, 11);
  t.onRecv(Address::fromText("192.168.1.1", 0),
           reinterpret_cast<const unsigned char*>(other.data()), other.size());
  EXPECT_TRUE(events.empty()) << "another identifier";
  // An answer from a public address makes that hop the gateway, and the trace completes.
  std::string pub = answerFrom(0x1234, 11);
  t.onRecv(Address::fromText("203.0.114.9", 0), reinterpret_cast<const unsigned char*>(pub.data()),
           pub.size());
  EXPECT_EQ(events, (std::vector<std::string>{"gateway 203.0.114.9", "complete"}));
  // A second tracer with the same identifier gets the answer from a private address instead.
  ICMPTraceRoute inside;
  inside.identifier = 0x1234;
  std::vector<std::string> in;
  inside.on("gateway", [&](TraceRoute* x) { in.push_back("gateway " + x->hop.ipText()); });
  inside.on("error",
            [&](TraceRoute* x) { in.push_back("error " + std::to_string(x->lastErrorCode())); });
  inside.onRecv(Address::fromText("192.168.1.1", 0),
                reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  // A private router: the next TTL is probed, which fails here (no socket).
  EXPECT_EQ(in, (std::vector<std::string>{"gateway 192.168.1.1", "error 4"}));
}

}  // namespace
}  // namespace p2p::net

/*
 * Moves UDP datagrams between one socket and the packet paths (Bus objects) that share it. The
 * read event runs onReadable, which drains datagrams and hands each to dispatch; dispatch strips
 * the XOR framing with decryptPacket when enabled, then picks the path by the longest feature
 * match in the source's Trie, else in the wildcard one. Sending, sendmsg and sendmmsg copy each
 * buffer, frame it with encryptPacket according to the path's encVer, send it through sendOne and
 * restart the destination's keepalive timer. Receive settings are cached per thread and reread
 * only after the configuration tree changes.
 */
#include "net/Socket.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Application.h"
#include "Config.h"
#include "framework/logger.h"
#include "net/Bus.h"
#include "net/Trie.h"
#include "net/helpers.h"
#include "net/net.h"
#include "net/net_log.h"

namespace p2p::net {

const char kDefaultObfuscationKey[17] = "LirraMeshloadNet";

namespace {

// The settings of the receive path, read from the thread's configuration
// tree when it has changed since the last read, not for every datagram.
struct ReceiveSettings {
  const Config* config = nullptr;
  uint64_t revision = 0;
  bool read = false;
  unsigned recvLogLength = 400;
  bool decrypt = true;
  // The 16 characters of key material: the setting, or the default when
  // it is unset or not 16 characters long.
  std::string key = kDefaultObfuscationKey;
};

thread_local ReceiveSettings tReceive;
thread_local uint64_t tReceiveReads = 0;

const ReceiveSettings& receiveSettings() {
  ReceiveSettings& s = tReceive;
  // The cache is reused only when it came from the same tree pointer at the same revision; a
  // different tree, a new revision, or a tree appearing or going away forces a reload.
  if (s.read && s.config == kConfig && (!kConfig || kConfig->revision() == s.revision)) return s;
  s.read = true;
  s.config = kConfig;
  s.revision = kConfig ? kConfig->revision() : 0;
  ++tReceiveReads;
  s.recvLogLength = static_cast<unsigned>(configOr<int>("net/socket_recv_log_length", 400));
  s.decrypt = configOr<unsigned>("net/enable_socket_decrypt", 1) != 0;
  s.key = configTextOr("net/socket_encrypt_key", kDefaultObfuscationKey);
  // Both ends must use the same 16 bytes and key[i % 16] must stay inside the string, so any other
  // length falls back to the default.
  if (s.key.size() != 16) {
    logger::warn("net/socket_encrypt_key must have 16 characters; the default is used");
    s.key = kDefaultObfuscationKey;
  }
  return s;
}

unsigned char obfuscationMask(unsigned char k, size_t i, const std::string& key) {
  // The mask depends on the byte's position in the region: for k 0x41 and i 17 it is 0x41 ^ 0x11 ^
  // key[1]. XOR with the same mask twice restores the byte, so one function serves both
  // directions.
  return static_cast<unsigned char>(k ^ (i & 0xFF) ^ static_cast<unsigned char>(key[i % 16]));
}

void socketReadCallback(evutil_socket_t, short, void* arg) {
  static_cast<Socket*>(arg)->onReadable();
}

void socketWatcherCallback(evutil_socket_t, short, void* arg) {
  auto* w = static_cast<Socket::Watcher*>(arg);
  // Copying fn keeps the callable alive when it calls disinterest, which deletes the watcher and
  // its stored function during the call.
  auto fn = w->fn;  // the callable may end the watcher
  if (fn) fn();
}

}  // namespace

uint64_t Socket::settingsReads() {
  return tReceiveReads;
}

Socket::Watcher::~Watcher() {
  if (timer) event_free(timer);
}

Socket::Socket() {
  if (netDebug()) logger::debug("[NET]create socket %p", static_cast<void*>(this));
}

Socket::~Socket() {
  destroy();
  for (auto& t : tries) delete t.second;
  tries.clear();
}

Socket* Socket::create() {
  return Object::create<Socket>("Socket");
}

void Socket::release() {
  // A release at zero references also deletes, so a socket never retained is deleted by its first
  // release.
  if (refs > 0) --refs;
  if (refs == 0) delete this;
}

int Socket::prepare() {
  if (fd >= 0) {
    // Re-preparing an open socket: its descriptor and read event go first,
    // so that neither leaks nor stays registered.
    logger::warn("invalid socket!");
    if (readEvent) {
      event_free(readEvent);
      readEvent = nullptr;
    }
    ::close(fd);
    fd = -1;
  }
  fd = createUdpSocket(local);
  if (netDebug())
    logger::debug("[NET]prepare socket %p fd:%d address %s", static_cast<void*>(this), fd,
                  local.toString().c_str());
  if (fd < 0) return 1;
  if (!kEngine) {
    logger::error("[NET]socket %p has no engine loop to read on", static_cast<void*>(this));
    return 1;
  }
  // EV_PERSIST keeps the event armed after each callback, so onReadable runs on every readiness
  // until the event is freed.
  readEvent = event_new(kEngine, fd, EV_READ | EV_PERSIST, &socketReadCallback, this);
  event_add(readEvent, nullptr);
  return 0;
}

int Socket::destroy() {
  if (netDebug()) logger::debug("[NET]destroy socket %p fd:%d", static_cast<void*>(this), fd);
  if (readEvent) {
    event_free(readEvent);
    readEvent = nullptr;
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
  for (auto& w : watchers) {
    delete w.second;
    w.second = nullptr;
  }
  watchers.clear();
  for (auto& t : tries) {
    delete t.second;
    t.second = nullptr;
  }
  tries.clear();
  return 0;
}

int Socket::regist(Bus* bus) {
  if (!buses.insert(bus).second) logger::warn("Bus %p has been inserted!", static_cast<void*>(bus));
  return 0;
}

int Socket::unregist(Bus* bus) {
  if (buses.erase(bus) == 0) logger::warn("Bus %p has been erased!", static_cast<void*>(bus));
  return 0;
}

int Socket::match(const Address& source, const unsigned char* feature, size_t length, Bus* bus) {
  if (netDebug())
    logger::debug("[NET]socket %p regist addr %s feat %s bus %p ", static_cast<void*>(this),
                  source.toString().c_str(), hexOf(feature, length).c_str(),
                  static_cast<void*>(bus));
  // operator[] creates the map entry on first use and the tree is made lazily, so each source has
  // one tree shared by all its features.
  Trie*& root = tries[source];
  if (!root) root = Trie::create();
  root->insert(feature, length, bus);
  return 0;
}

int Socket::unmatch(const Address& source, const unsigned char* feature, size_t length, Bus* bus) {
  auto it = tries.find(source);
  if (it == tries.end() || !it->second) return 1;
  // Only the path that owns exactly this feature may remove it, so one path cannot unregister
  // another's.
  if (it->second->search(feature, length) != bus) return 1;
  if (netDebug())
    logger::debug("[NET]socket %p unregist addr %s feat %s", static_cast<void*>(this),
                  source.toString().c_str(), hexOf(feature, length).c_str());
  // The tree and its map entry go once the erase succeeds and the root has no children left, so
  // dispatch never searches an empty tree for that source.
  if (it->second->erase(feature, length) && it->second->childCount() == 0) {
    if (netDebug())
      logger::debug("[NET]%p, erase trie:%s", static_cast<void*>(this), source.toString().c_str());
    delete it->second;
    tries.erase(it);
  }
  return 0;
}

bool Socket::decryptPacket(unsigned char* data, size_t length, size_t& offset) {
  if (length < 5) return false;
  // With b0 0x35 and b1 0x74, k is 0x41: version 1, F 4, payload at offset 9. Bytes 2 to 4 are
  // unmasked into locals only; data changes only after every check passes, so a rejected datagram
  // reaches dispatch unchanged.
  const unsigned char k = data[0] ^ data[1];
  const std::string& key = receiveSettings().key;
  const unsigned char d2 = data[2] ^ obfuscationMask(k, 0, key);
  const unsigned char d3 = data[3] ^ obfuscationMask(k, 1, key);
  const unsigned char len = data[4] ^ obfuscationMask(k, 2, key);
  const unsigned version = k & 0x0F;
  const size_t fill = (k >> 4) & 7;
  if (netDebug())
    logger::debug(
        "[NET]%p, sendmsg, before decrypt. firstKey:%x, secondKey:%x, tKeyO:%x, fKeyO:%x, "
        "sKeyO:%x, rVerO:%x, fillinBytesO:%x",
        static_cast<const void*>(data), data[0], data[1], d2, d3, len, version,
        static_cast<unsigned>(fill));
  // Bytes 2 and 3 must unmask to bytes 0 and 1, which plain traffic rarely does by chance; a
  // 9-byte datagram with F 4 fails the length test because no payload would remain.
  if (version != 1 || d2 != data[0] || d3 != data[1] || len < 1 || len > 63 || length <= 5 + fill)
    return false;
  if (netDebug())
    logger::debug("[NET]%p, sendmsg, decrypt packet.", static_cast<const void*>(data));
  // With L 4 the region is 128 bytes; a 60-byte datagram has only 58 bytes after offset 2, so the
  // region stops there.
  const size_t region = std::min<size_t>(32u * len, length - 2);
  for (size_t i = 0; i < region; ++i) data[2 + i] ^= obfuscationMask(k, i, key);
  offset = 5 + fill;
  return true;
}

void Socket::encryptPacket(unsigned short version, p2p::Buffer& buffer) {
  if (version == 0 || buffer.length() == 0) return;
  // Framing applies only for path versions 1 up to net/max_socket_encrypt_ver and only while
  // net/enable_socket_encrypt is set, which is off by default; otherwise the buffer goes out as
  // given.
  if (version > configOr<unsigned>("net/max_socket_encrypt_ver", 1)) return;
  if (configOr<unsigned>("net/enable_socket_encrypt", 0) == 0) return;
  const uint32_t r =
      static_cast<uint32_t>(std::rand()) ^ (static_cast<uint32_t>(std::rand()) << 16);
  const unsigned char b0 = r & 0xFF;
  // b1's low nibble is b0's XOR 1, so k = b0 ^ b1 has low nibble 1, the version decryptPacket
  // demands; F is computed to equal bits 4 to 6 of k.
  const unsigned char b1 = static_cast<unsigned char>(((r & 0x0F) | ((r >> 8) & 0xF0)) ^ 1);
  const size_t fill = ((r ^ (r >> 8)) >> 4) & 7;
  const unsigned char filler = static_cast<unsigned char>(r >> 24);
  unsigned len = configOr<unsigned>("net/socket_encrypt_len", 4) & 0xFF;
  // Setting values below 5 become 4: 0 to 4 all give a 128-byte region, while 8 gives 256.
  if (len < 5) len = 4;
  std::string header;
  header.push_back(static_cast<char>(b0));
  header.push_back(static_cast<char>(b1));
  header.push_back(static_cast<char>(b0));
  header.push_back(static_cast<char>(b1));
  header.push_back(static_cast<char>(len));
  header.append(fill, static_cast<char>(filler));
  const size_t total = header.size() + buffer.length();
  std::string all = header;
  all.resize(total);
  // remove drains the payload out of buffer into place after the header, leaving buffer empty
  // until the framed datagram is added back.
  buffer.remove(all.data() + header.size(), buffer.length());
  const unsigned char k = b0 ^ b1;
  const std::string& key = receiveSettings().key;
  // Same key and region rule as decryptPacket, so a receiver with the same key material strips the
  // frame.
  const size_t region = std::min<size_t>(32u * len, total - 2);
  for (size_t i = 0; i < region; ++i)
    all[2 + i] =
        static_cast<char>(static_cast<unsigned char>(all[2 + i]) ^ obfuscationMask(k, i, key));
  buffer.add(all.data(), all.size());
}

void Socket::onReadable() {
  // Bounded: the loop drains what the socket holds now, at most this many
  // datagrams per readiness event, so that a flood cannot starve the loop.
  for (int round = 0; round < 4096; ++round) {
    unsigned char data[1500];
    std::memset(data, 0, sizeof data);
    Address src, dst;
    int ttl = 0;
    const ssize_t n = recvfromex(fd, data, sizeof data, 0, &src, &dst, &ttl);
    if (n <= 0) {
      const int err = errno;
      // EINTR and EAGAIN end this round; the persistent event fires again when more data arrives.
      // An empty datagram is skipped.
      if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return;
      if (n == 0) continue;  // an empty datagram
      logger::error("socket:%d recv error occurred: %d, %s", fd, err, std::strerror(err));
      // These errors leave the descriptor unusable, so reading stops; EINVAL does so only when the
      // low byte of net/socket_recv_einval_close is 1, and other errors move on to the next
      // datagram, still counting toward the round limit.
      if (err == EBADF || err == EPIPE || err == ENOTCONN) {
        closeAfterError();
        return;
      }
      if (err == EINVAL) {
        if ((configOr<unsigned>("net/socket_recv_einval_close", 0) & 0xFF) == 1) {
          closeAfterError();
          return;
        }
      }
      continue;
    }
    // false means the handler may have deleted this socket, so the loop returns at once.
    if (!dispatch(data, static_cast<size_t>(n), src, dst, ttl)) return;
  }
}

bool Socket::dispatch(unsigned char* data, size_t length, const Address& src, const Address& dst,
                      int ttl) {
  const ReceiveSettings& settings = receiveSettings();
  const unsigned recvLogLength = settings.recvLogLength;
  const bool decrypt = settings.decrypt;
  if (length == 1) return true;
  unsigned char* bytes = data;
  bool deciphered = false;
  // Only datagrams passing decryptPacket's checks lose their frame; any other reaches the trees as
  // received, so framing and plain peers share one socket.
  if (length >= 5 && decrypt) {
    size_t offset = 0;
    if (decryptPacket(data, length, offset)) {
      bytes = data + offset;
      length -= offset;
      deciphered = true;
    }
  }
  Bus* bus = nullptr;
  auto it = tries.find(src);
  if (it != tries.end() && it->second) {
    bus = it->second->search(bytes, length);
  } else if (netDebug()) {
    logger::debug("[NET]%p not found src bus", static_cast<void*>(this));
  }
  // The wildcard tree, kept under kEmptyAddr, serves paths that accept any source.
  if (!bus) {
    auto any = tries.find(kEmptyAddr);
    if (any != tries.end() && any->second) bus = any->second->search(bytes, length);
  }
  if (length < recvLogLength && netDebug())
    logger::debug("[NET]socket %p %s %s %zu, bus:%p", static_cast<void*>(this),
                  src.toString().c_str(), hexOf(bytes, length).c_str(), length,
                  static_cast<void*>(bus));
  if (!bus) {
    if (netDebug())
      logger::debug("[NET]packet of unknown protocal, src %s, packetLen:%zu, packet:%s",
                    src.toString().c_str(), length, hexOf(bytes, length).c_str());
    if (kStat) kStat->unclaimedBytes += length;
    return true;
  }
  // A TTL of 60 gives hops 4, counted from 64; an unknown TTL of 0 gives 64.
  bus->hops = ttl > 0 ? static_cast<uint32_t>(64 - ttl) : 64;
  bus->lastSrc = src;
  bus->lastDst = dst;
  // encVer records whether the peer framed this datagram; sendmsg passes it to encryptPacket, so
  // replies on this path are framed only to peers that frame.
  bus->encVer = deciphered ? 1 : 0;
  // The path may delete this socket (or the whole context): after a
  // result of 0 or less nothing of it is touched.
  if (bus->receive(bytes, length) <= 0) {
    if (kStat) kStat->unclaimedBytes += length;
    return false;
  }
  return true;
}

void Socket::closeAfterError() {
  // Unlike destroy, the tries stay, so registered paths keep their trees; only reading and the
  // keepalive timers stop.
  for (auto& w : watchers) delete w.second;
  watchers.clear();
  if (readEvent) {
    event_free(readEvent);
    readEvent = nullptr;
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Socket::setTtl(const Address& to, unsigned ttl) {
  if (to.family() == AF_INET) {
    // The last value set per family is cached to skip setsockopt; it changes only when setsockopt
    // succeeds, and the result is true either way.
    if (ttl4 == ttl) return true;
    const int v = static_cast<int>(ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v) == 0) ttl4 = ttl;
  } else if (to.family() == AF_INET6) {
    if (ttl6 == ttl) return true;
    const int v = static_cast<int>(ttl);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v) == 0) ttl6 = ttl;
  }
  return true;
}

int Socket::sendOne(p2p::Buffer& copy, const Address& to) {
  evbuffer_iovec vec[400];
  // Beyond 400 pieces only the first 400 go out; the iovecs point into copy, which must stay alive
  // until sendmsg returns.
  int pieces = copy.peek(-1, vec, 400);
  if (pieces > 400) {
    logger::warn("too much part in buffer");
    pieces = 400;
  }
  for (int i = 0; i < pieces; ++i) {
    sendTable_[i].iov_base = vec[i].iov_base;
    sendTable_[i].iov_len = vec[i].iov_len;
  }
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(&to.sa);
  msg.msg_namelen = to.length();
  msg.msg_iov = sendTable_;
  msg.msg_iovlen = static_cast<size_t>(pieces < 0 ? 0 : pieces);
  // MSG_NOSIGNAL turns a broken pipe into an error return instead of a signal.
  const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n < 0) {
    const int err = errno;
    logger::error("socket:%d send to %s error: %d, %s", fd, to.toString().c_str(), err,
                  std::strerror(err));
    return -1;
  }
  return static_cast<int>(n);
}

int Socket::sendmsg(Bus* bus, p2p::Buffer& buffer, const Address& to, unsigned ttl) {
  if (fd < 0) logger::warn("socket is invalid");
  const Address aim = adapt(to, local.family());
  if (!aim.valid()) return 0;
  setTtl(to, ttl);
  p2p::Buffer copy;
  // The flat copy leaves the caller's buffer unchanged, because encryptPacket drains and refills
  // the buffer it gets.
  copy.add(buffer.toString());
  if (copy.length() > 0) encryptPacket(bus ? bus->encVer : 0, copy);
  const int sent = sendOne(copy, aim);
  if (sent < 0) return sent;
  auto w = watchers.find(to);
  // A successful send re-adds the destination's keepalive timer, restarting its period, so fn
  // fires only after a full period without sending.
  if (w != watchers.end() && w->second && w->second->timer)
    event_add(w->second->timer, &w->second->period);
  return sent;
}

int Socket::sendmmsg(Bus* bus, const std::vector<p2p::Buffer*>& buffers, const Address& to,
                     unsigned ttl) {
  if (fd < 0) logger::warn("socket is invalid");
  if (buffers.empty()) logger::warn("packets empty");
  const Address aim = adapt(to, local.family());
  if (!aim.valid()) return 0;
  setTtl(to, ttl);
  int total = 0;
  for (p2p::Buffer* b : buffers) {
    if (!b) continue;
    p2p::Buffer copy;
    copy.add(b->toString());
    if (copy.length() > 0) encryptPacket(bus ? bus->encVer : 0, copy);
    const int sent = sendOne(copy, aim);
    // The first failure ends the batch and returns its error, dropping the count already sent;
    // null entries are skipped.
    if (sent < 0) return sent;
    total += sent;
  }
  auto w = watchers.find(to);
  if (w != watchers.end() && w->second && w->second->timer)
    event_add(w->second->timer, &w->second->period);
  return total;
}

int Socket::keepalive(const Address& to, const timeval& period, p2p::function<void()> fn) {
  if (watchers.count(to)) return 1;
  if (netDebug())
    logger::debug("[NET]%p, keep alive, addr:%s", static_cast<void*>(this), to.toString().c_str());
  auto* w = new Watcher();
  w->period = period;
  w->fn = std::move(fn);
  // Without an engine the watcher is still stored but has no timer, so fn never runs and sends do
  // not rearm it.
  if (kEngine) {
    w->timer = event_new(kEngine, -1, EV_PERSIST, &socketWatcherCallback, w);
    event_add(w->timer, &w->period);
  } else {
    logger::error("[NET]keep alive of %s has no engine loop", to.toString().c_str());
  }
  watchers[to] = w;
  return 0;
}

int Socket::disinterest(const Address& to) {
  auto it = watchers.find(to);
  if (it == watchers.end()) return 1;
  if (netDebug())
    logger::debug("[NET]%p, disinterest, addr:%s", static_cast<void*>(this), to.toString().c_str());
  delete it->second;
  watchers.erase(it);
  return 0;
}

}  // namespace p2p::net

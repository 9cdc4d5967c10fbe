#pragma once

// The names of the main engine's virtual hosts, one value each for the whole
// library: the services file themselves in the HTTP hub under these names,
// and every URL builder (the loopback URLs of the host interface, the peer
// URLs of the file service) puts the same name into the first path segment:
//
//   http://127.0.0.1:<port>/<virtual host>/<path below the host>
//
// Names are domain-shaped (they hold a "."): that is how the hub tells a
// virtual host from an ordinary first path segment (http/url.h).

namespace p2p::vhost {

// The media file service (p2p::rado::Server): the local fetch, the host's
// state routes and the peer routes.
inline constexpr const char kRado[] = "rado.vhost";
// The local media proxy (p2p::vod::Server).
inline constexpr const char kVod[] = "vod.vhost";
// The HLS server (p2p::vod::HlsServer).
inline constexpr const char kHlsVod[] = "hls.vod.vhost";
// Live streams: URLs of this kind are built, but no service answers them.
inline constexpr const char kLive[] = "live.vhost";

}  // namespace p2p::vhost

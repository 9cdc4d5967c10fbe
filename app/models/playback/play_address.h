#pragma once

// PlayAddress: which addresses the player (mpv) may open.
//
// Only http and https addresses with a host reach the player; a file path,
// another scheme (file:, av:, lavfi, ...) or a relative text never does.
// Beyond that:
//   - the download engine's own address (what the download bridge answered
//     instead of the song's CDN address) must be plain http on a loopback
//     address: the engine serves nothing else;
//   - a CDN address of the music service (the song's, the preview's, and
//     the CDN fallback when the engine gave none) follows the engine's rule
//     for its origins: every address its host names must be public, never
//     loopback, private, shared, link-local, multicast or reserved (a name
//     is looked up first; one that names no address is refused too).
//     The build setting "player/allowPrivateOrigins" 1 lifts this rule (the
//     tests' fakes and the demo serve on loopback).
//
// Thread rule: App thread only.

#include <QHostAddress>
#include <QString>

#include <QCoroTask>

namespace PlayAddress {

// Empty when the player may open url; otherwise why not (for the log).
// fromEngine: url is the download engine's own address.
QCoro::Task<QString> refusal(QString url, bool fromEngine);

// Empty for a public address; otherwise its kind ("loopback", "private",
// ...). IPv4-mapped IPv6 addresses are judged as their IPv4 address.
QString nonPublicKind(const QHostAddress& address);

}  // namespace PlayAddress

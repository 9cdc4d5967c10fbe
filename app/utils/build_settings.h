#pragma once

// The settings of the build: service hosts, keys, IVs and ids that differ per
// build and must never be written into a source file.
//
// Where they come from, first match wins:
//   1. the file named by the environment variable LIRRA_SETTINGS (tests and
//      the demo point it at their own file);
//   2. "lirra-settings.ini" beside the program;
//   3. "../share/lirra/lirra-settings.ini" relative to the program (install).
// The file is an INI file read with QSettings; a key is "group/name", for
// example "api/releaseHost" for
//     [api]
//     releaseHost=...
//
// Adding a setting: put it into host/lirra-settings.ini (the file CMake
// installs beside LirraMusic) under a group of your area and read it with
// BuildSettings::value("group/name"). Nothing else needs to change.
//
// Keys in use (group/name: meaning):
//   package/name, package/identifier, package/buildNumber: package information
//   api/releaseHost, api/stagingHost, api/testHost: the music service's API
//       hosts per environment (no scheme, no path)
//   crypto/aesKey, crypto/aesIv: 32 hex digits each, the AES-128 key and IV of
//       the stored user record
//   feedback/rsaPublicKeyAsset: file name of the feedback service's RSA public
//       key under the App's asset folder "assets/keys/"
//   crash/appId: the crash service's id of this app (10 characters)
//   player/audioOutput: mpv's audio output driver list ("null" in tests
//       without a sound device); empty or missing: mpv's own choice
//   player/allowPrivateOrigins: 1 lets the player open CDN addresses that
//       are not public (loopback fakes of tests and the demo)
//   search/debugAccessText, search/debugAccessTextFullWidth: the texts that,
//       typed into the search box, turn on the settings page's test entry
//
// Values are secrets or close to it: never log or show what value() returns.
// Thread-safe; the file is read once per process (reload() for tests).

#include <QString>
#include <QStringList>

class BuildSettings {
 public:
  // The value of key, or def when the file or the key is missing.
  static QString value(const QString& key, const QString& def = {});
  // True when the key is present in the file.
  static bool contains(const QString& key);
  // Every key of the file ("group/name").
  static QStringList keys();

  // The file that was read, or the empty text when none was found.
  static QString filePath();
  // Reads the file again (after a test changed LIRRA_SETTINGS).
  static void reload();
};

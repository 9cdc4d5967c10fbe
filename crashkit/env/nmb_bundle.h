#pragma once

// NMBBundle: what the running application is. On this platform the
// information dictionary (the platform's Info.plist) comes from the build's
// settings file (host/lirra-settings.ini; LIRRA_SETTINGS points tests to
// another file), and the executable's facts from the main program's ELF
// image: its GNU build id (the first 16 bytes, upper-case hex, stand for the
// image UUID), the address of its ELF header and its machine type.
//
// Dictionary keys and where they come from:
//   CFBundleIdentifier         package/identifier
//   CFBundleName               package/name
//   CFBundleDisplayName        package/displayName
//   CFBundleShortVersionString package/version
//   CFBundleVersion            package/buildNumber
//   CFBundleExecutable         the executable's file name
//   com.zentra.vexn.uuid       crash/ciUUID
//   NimbraAppIDString          crash/appId
//   NimbraAppChannelString     crash/channel
//   NimbraAppVersionString     crash/version
//   NimbraDebugEnable          crash/debugEnable
//
// The shared instance is made on first use and kept; getters may be called
// from any thread (cached fields are written under a lock).

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace crashkit {

class NMBBundle {
 public:
  using InfoDictionary = std::map<std::string, std::string>;

  static NMBBundle& currentBundle();
  // A bundle over the given dictionary (tests); the executable's facts are
  // the running program's.
  explicit NMBBundle(InfoDictionary info);

  // The value under key, none when absent.
  std::optional<std::string> objectValueFromInfoPlist(const std::string& key) const;

  std::string executableUUID() const;
  std::string executableBaseAddress() const;
  std::string executableArch() const;
  std::optional<std::string> customizedVersion() const;
  void setCustomizedVersion(std::optional<std::string> v);
  std::string customizedChannel() const;
  void setCustomizedChannel(std::string c);
  std::string bundleIdentifier();
  std::string bundleVer();
  std::string bundleBuild();
  std::string processName();
  std::string applicatiionName();
  std::string ciUUID();
  std::string bundleName() const;
  std::string bundleExecutable() const;

  // The customized version when set (even empty); else the short version
  // and the build joined by ".", or whichever of them is not empty.
  std::string fullBundleVersion() const;
  // Compares with "com.zentra.nimbra.appversion"; when it differs (or none
  // is stored) stores the current version and answers true.
  bool isVersionChanged();

  // Fills the three executable fields (the constructor runs it).
  void loadExecutableInfo();

  // The dictionary from the build's settings file (empty when none).
  static InfoDictionary infoDictionaryFromBuildSettings();

 private:
  std::string cached(std::optional<std::string>& slot, const char* key);
  mutable std::mutex mutex_;
  InfoDictionary info_;
  std::string executableUUID_, executableBaseAddress_, executableArch_;
  std::optional<std::string> customizedVersion_;
  std::string customizedChannel_;
  std::optional<std::string> bundleIdentifier_, bundleVer_, bundleBuild_, processName_,
      applicatiionName_, ciUUID_;
};

// The architecture name of an ELF machine type ("x86_64", "arm64", ...);
// empty when unknown.
std::string nmbArchName(unsigned machine);

}  // namespace crashkit

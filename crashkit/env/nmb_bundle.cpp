/*
 * Describes the running program for crash records. An information dictionary is copied from the
 * build's settings file, and facts about the main executable are found by walking the loaded ELF
 * objects. The shared bundle is built once, and its getters then read under one mutex. Several
 * getters fill a cache slot on first call by reading the dictionary outside the lock and storing
 * the result afterwards. The version check compares against a value kept by the data manager and
 * replaces it when it differs.
 */
#include "env/nmb_bundle.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "env/nmb_build_settings.h"
#include "jobs/nmb_data_manager.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

struct NMBMainImage {
  bool found = false;
  uintptr_t header = 0;
  std::string buildId;
  unsigned machine = 0;
  bool is64 = sizeof(void*) == 8;
};

int nmbFindMainImage(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<NMBMainImage*>(data);
  // The first object is the main program.
  out->found = true;
  // lowest keeps the smallest virtual address among PT_LOAD segments at file offset 0, which is
  // where the ELF header is mapped; UINTPTR_MAX means none was seen.
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      // The note name and descriptor are each padded to a multiple of 4 bytes: a name size of 4
      // stays 4, a descriptor size of 20 stays 20, and 5 would become 8.
      const size_t nameSize = (note->n_namesz + 3) & ~size_t(3);
      const size_t descSize = (note->n_descsz + 3) & ~size_t(3);
      const size_t total = sizeof(ElfW(Nhdr)) + nameSize + descSize;
      // A note whose padded size runs past what is left of the segment ends the scan of that
      // segment.
      if (total > left) break;
      const char* name = reinterpret_cast<const char*>(p + sizeof(ElfW(Nhdr)));
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::string(name, 3) == "GNU") {
        const unsigned char* desc = p + sizeof(ElfW(Nhdr)) + nameSize;
        char hex[3];
        // At most 16 descriptor bytes are printed, as two upper-case hex digits each, so a 20-byte
        // build id gives 32 characters.
        for (size_t k = 0; k < note->n_descsz && k < 16; ++k) {
          std::snprintf(hex, sizeof hex, "%02X", desc[k]);
          out->buildId += hex;
        }
      }
      p += total;
      left -= total;
    }
  }
  // Without such a segment, header stays 0, machine stays 0 and is64 keeps the pointer width, so
  // the base address and architecture come out empty.
  if (lowest != UINTPTR_MAX) {
    out->header = info->dlpi_addr + lowest;
    const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(out->header);
    out->machine = ehdr->e_machine;
    out->is64 = ehdr->e_ident[EI_CLASS] == ELFCLASS64;
  }
  return 1;  // stop after the first object
}

}  // namespace

// Any other machine, including 0 when no header was found, gives an empty name.
std::string nmbArchName(unsigned machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86_64";
    case EM_AARCH64:
      return "arm64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "armv7";
    case EM_RISCV:
      return "riscv64";
    default:
      return {};
  }
}

NMBBundle::InfoDictionary NMBBundle::infoDictionaryFromBuildSettings() {
  InfoDictionary info;
  const std::string path = nmbBuildSettingsPath();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The executable name is filled before the settings check, so it is present even when no
  // settings file is found.
  if (!ec) info["CFBundleExecutable"] = exe.filename().string();
  if (path.empty()) {
    nmbLogWarning("no settings file of the build: the bundle information is empty");
    return info;
  }
  QSettings s(QString::fromStdString(path), QSettings::IniFormat);
  const std::pair<const char*, const char*> keys[] = {
      {"CFBundleIdentifier", "package/identifier"},
      {"CFBundleName", "package/name"},
      {"CFBundleDisplayName", "package/displayName"},
      {"CFBundleShortVersionString", "package/version"},
      {"CFBundleVersion", "package/buildNumber"},
      {"com.zentra.vexn.uuid", "crash/ciUUID"},
      {"NimbraAppIDString", "crash/appId"},
      {"NimbraAppChannelString", "crash/channel"},
      {"NimbraAppVersionString", "crash/version"},
      {"NimbraDebugEnable", "crash/debugEnable"},
  };
  // Only keys present in the file are copied, so a missing setting leaves its dictionary key
  // absent rather than empty.
  for (const auto& [infoKey, settingsKey] : keys) {
    if (s.contains(QString::fromLatin1(settingsKey)))
      info[infoKey] = s.value(QString::fromLatin1(settingsKey)).toString().toStdString();
  }
  return info;
}

NMBBundle& NMBBundle::currentBundle() {
  // Never destroyed: the kit's threads may ask while the process exits.
  static NMBBundle* bundle = new NMBBundle(infoDictionaryFromBuildSettings());
  return *bundle;
}

NMBBundle::NMBBundle(InfoDictionary info) : info_(std::move(info)) {
  loadExecutableInfo();
}

void NMBBundle::loadExecutableInfo() {
  NMBMainImage image;
  dl_iterate_phdr(nmbFindMainImage, &image);
  std::lock_guard lock(mutex_);
  executableUUID_ = image.buildId;
  char base[32] = "";
  // The address gets a 0x prefix and is zero-padded to 18 characters for 64-bit images (10 for
  // 32-bit); for example, 0x5555 becomes 0x0000000000005555.
  if (image.header)
    std::snprintf(base, sizeof base, image.is64 ? "%#018llx" : "%#010llx",
                  static_cast<unsigned long long>(image.header));
  executableBaseAddress_ = base;
  executableArch_ = nmbArchName(image.machine);
}

std::optional<std::string> NMBBundle::objectValueFromInfoPlist(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string NMBBundle::executableUUID() const {
  std::lock_guard lock(mutex_);
  return executableUUID_;
}
std::string NMBBundle::executableBaseAddress() const {
  std::lock_guard lock(mutex_);
  return executableBaseAddress_;
}
std::string NMBBundle::executableArch() const {
  std::lock_guard lock(mutex_);
  return executableArch_;
}
std::optional<std::string> NMBBundle::customizedVersion() const {
  std::lock_guard lock(mutex_);
  return customizedVersion_;
}
void NMBBundle::setCustomizedVersion(std::optional<std::string> v) {
  std::lock_guard lock(mutex_);
  customizedVersion_ = std::move(v);
}
std::string NMBBundle::customizedChannel() const {
  std::lock_guard lock(mutex_);
  return customizedChannel_;
}
void NMBBundle::setCustomizedChannel(std::string c) {
  std::lock_guard lock(mutex_);
  customizedChannel_ = std::move(c);
}

// The dictionary read runs outside the lock because objectValueFromInfoPlist takes the same
// non-recursive mutex. A missing key is cached as empty, so it is not looked up again.
std::string NMBBundle::cached(std::optional<std::string>& slot, const char* key) {
  {
    std::lock_guard lock(mutex_);
    if (slot) return *slot;
  }
  std::string v = objectValueFromInfoPlist(key).value_or("");
  std::lock_guard lock(mutex_);
  slot = v;
  return v;
}

std::string NMBBundle::bundleIdentifier() {
  return cached(bundleIdentifier_, "CFBundleIdentifier");
}
std::string NMBBundle::bundleVer() {
  return cached(bundleVer_, "CFBundleShortVersionString");
}
std::string NMBBundle::bundleBuild() {
  return cached(bundleBuild_, "CFBundleVersion");
}
std::string NMBBundle::applicatiionName() {
  return cached(applicatiionName_, "CFBundleDisplayName");
}
std::string NMBBundle::bundleName() const {
  return objectValueFromInfoPlist("CFBundleName").value_or("");
}
std::string NMBBundle::bundleExecutable() const {
  return objectValueFromInfoPlist("CFBundleExecutable").value_or("");
}

std::string NMBBundle::processName() {
  {
    std::lock_guard lock(mutex_);
    if (processName_) return *processName_;
  }
  // program_invocation_short_name is the name the program was started as, without its directory.
  std::string name = program_invocation_short_name ? program_invocation_short_name : "";
  std::lock_guard lock(mutex_);
  processName_ = name;
  return name;
}

std::string NMBBundle::ciUUID() {
  {
    std::lock_guard lock(mutex_);
    // Unlike the other cached values, an empty id is not stored, so each call reads the dictionary
    // again until a non-empty id appears.
    if (ciUUID_ && !ciUUID_->empty()) return *ciUUID_;
  }
  const std::string v = objectValueFromInfoPlist("com.zentra.vexn.uuid").value_or("");
  nmbLogDebug("Read CIUUID: " + v);
  if (!v.empty()) {
    std::lock_guard lock(mutex_);
    ciUUID_ = v;
  }
  nmbLogDebug("Return CIUUID: " + v);
  return v;
}

std::string NMBBundle::fullBundleVersion() const {
  // Example: version 2.3 and build 41 give 2.3.41; only build 41 gives 41; only 2.3 gives 2.3.
  if (auto custom = customizedVersion()) return *custom;
  const std::string ver = objectValueFromInfoPlist("CFBundleShortVersionString").value_or("");
  const std::string build = objectValueFromInfoPlist("CFBundleVersion").value_or("");
  if (build.empty()) return ver;
  return ver.empty() ? build : ver + "." + build;
}

bool NMBBundle::isVersionChanged() {
  const std::string current = fullBundleVersion();
  auto& dm = NMBDataManager::sharedManager();
  const NMBValue stored = dm.fetchValueForKey("com.zentra.nimbra.appversion");
  // A stored value that is not text counts as changed; the current version is then stored, so a
  // second call with the same version answers false.
  if (stored.isText() && stored.str() == current) return false;
  dm.persistValue(NMBValue::text(current), "com.zentra.nimbra.appversion");
  return true;
}

}  // namespace crashkit

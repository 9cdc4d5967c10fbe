// The installation identifier: one text made once and kept in "uuid1" in the
// application's files directory, so that it survives restarts.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Application.h"
#include "AtomicFile.h"
#include "framework/logger.h"
#include "framework/utilities.h"

namespace p2p {

namespace {

void makeDirectories(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
}

}  // namespace

void Application::loadUUID() {
  if (cacheDir.empty()) return;
  if (filesDir.empty()) filesDir = cacheDir;
  makeDirectories(filesDir);
  const std::string path = filesDir + "/uuid1";

  if (::access(path.c_str(), F_OK) == 0) {
    bool read = false;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char word[1024] = {0};
      if (std::fscanf(f, "%1023s", word) == 1 && word[0] != '\0') {
        uniqueId = word;
        read = true;
      }
      std::fclose(f);
    }
    if (!read) logger::error("generate uuid failed.");
  }

  if (uniqueId.empty()) {
    uniqueId = util::genUUID(guid, util::genGUID());
    // When the file cannot be written the identifier holds for this run only.
    writeFileAtomically(path, uniqueId);
  }
  logger::info("uuid=%s", uniqueId.c_str());
  makeDirectories(cacheDir);
}

}  // namespace p2p

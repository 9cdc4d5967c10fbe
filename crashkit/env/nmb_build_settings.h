#pragma once

// The build's settings file as the kit reads it: LIRRA_SETTINGS, else
// lirra-settings.ini beside the program, else ../share/lirra/ beside it
// (the same rule as the App's BuildSettings). Read at each call, so that a
// test may point the file elsewhere. Values are secrets or close to it:
// never log them.

#include <optional>
#include <string>

namespace crashkit {

std::string nmbBuildSettingsPath();
// The value of "group/name", none when the file or the key is missing.
std::optional<std::string> nmbBuildSetting(const std::string& key);

// The kit's report endpoint: "https://" + crash/reportHost + "/api/v1/crash"
// (defaultRequestUrl and defaultTLSRequestUrl); empty without a host.
std::string nmbDefaultTLSRequestUrl();

}  // namespace crashkit

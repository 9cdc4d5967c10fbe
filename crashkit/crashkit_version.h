#pragma once

namespace crashkit {

// The kit's version ("1.0.0": "1.0" and "0" joined by ".").
const char* version();
// The version the kit reports to its service (sdkVer): "1.0.0-OA".
const char* userFriendlyVersion();

}  // namespace crashkit

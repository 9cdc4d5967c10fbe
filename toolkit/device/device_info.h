#pragma once

// Device information on Linux, in the form the App's identity needs:
//   systemGuid    an id of this machine for this application, derived from
//                 /etc/machine-id (then /var/lib/dbus/machine-id) the way
//                 sd_id128_get_machine_app_specific() does: HMAC-SHA256 keyed
//                 with the machine id over a fixed application id, cut to
//                 128 bits and marked as a version 4 UUID (lower-case
//                 8-4-4-4-12). The machine id itself is confidential
//                 (machine-id(5)) and never leaves this function. Empty when
//                 neither file can be read.
//   osRelease     VERSION_ID of /etc/os-release (QSysInfo::productVersion()),
//                 else the kernel version
//   modelName     /sys/class/dmi/id/product_name, trimmed; empty when absent
// Paths can be redirected for tests.

#include <QString>

namespace toolkit {

struct DeviceInfo {
  QString systemGuid;
  QString osRelease;
  QString modelName;
};

struct DeviceInfoPaths {
  QString machineId = QStringLiteral("/etc/machine-id");
  QString dbusMachineId = QStringLiteral("/var/lib/dbus/machine-id");
  QString productName = QStringLiteral("/sys/class/dmi/id/product_name");
};

DeviceInfo readDeviceInfo(const DeviceInfoPaths& paths = DeviceInfoPaths());

// The application-specific id of a machine id text (32 hex digits, or any
// other text, which is used as it stands).
QString appSpecificMachineId(const QString& machineId);

}  // namespace toolkit

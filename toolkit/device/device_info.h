#pragma once

// Device information on Linux, in the form the App's identity needs:
//   systemGuid    /etc/machine-id (then /var/lib/dbus/machine-id), trimmed;
//                 empty when neither can be read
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

DeviceInfo readDeviceInfo(const DeviceInfoPaths &paths = DeviceInfoPaths());

}  // namespace toolkit

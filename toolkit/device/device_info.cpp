#include "device/device_info.h"

#include <QFile>
#include <QSysInfo>

namespace toolkit {

namespace {

QString readTrimmed(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.read(4096)).trimmed();
}

}  // namespace

DeviceInfo readDeviceInfo(const DeviceInfoPaths &paths) {
    DeviceInfo info;
    info.systemGuid = readTrimmed(paths.machineId);
    if (info.systemGuid.isEmpty())
        info.systemGuid = readTrimmed(paths.dbusMachineId);
    info.osRelease = QSysInfo::productVersion();
    if (info.osRelease.isEmpty() || info.osRelease == QLatin1String("unknown"))
        info.osRelease = QSysInfo::kernelVersion();
    info.modelName = readTrimmed(paths.productName);
    return info;
}

}  // namespace toolkit

#include "device/device_info.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QSysInfo>

namespace toolkit {

namespace {

QString readTrimmed(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(4096)).trimmed();
}

// Fixed per application, not secret: it only separates this application's
// id from those other programs derive from the same machine id.
constexpr char kAppId[] = "e305f566d528487faf257031ee8b93d5";

}  // namespace

QString appSpecificMachineId(const QString& machineId) {
  QByteArray key = QByteArray::fromHex(machineId.toLatin1());
  if (machineId.size() != 32 || key.size() != 16) key = machineId.toUtf8();
  QByteArray id =
      QMessageAuthenticationCode::hash(QByteArray::fromHex(kAppId), key, QCryptographicHash::Sha256)
          .left(16);
  id[6] = char((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = char((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const QString hex = QString::fromLatin1(id.toHex());
  return hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' +
         hex.mid(20);
}

DeviceInfo readDeviceInfo(const DeviceInfoPaths& paths) {
  DeviceInfo info;
  QString machineId = readTrimmed(paths.machineId);
  if (machineId.isEmpty()) machineId = readTrimmed(paths.dbusMachineId);
  if (!machineId.isEmpty()) info.systemGuid = appSpecificMachineId(machineId);
  info.osRelease = QSysInfo::productVersion();
  if (info.osRelease.isEmpty() || info.osRelease == QLatin1String("unknown"))
    info.osRelease = QSysInfo::kernelVersion();
  info.modelName = readTrimmed(paths.productName);
  return info;
}

}  // namespace toolkit

#include <gtest/gtest.h>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "device/device_info.h"

namespace {

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

TEST(DeviceInfo, MachineIdBecomesAnAppSpecificUuid) {
  // Reference value computed independently (HMAC-SHA256 keyed with the
  // machine id's 16 bytes over the application id, version 4 marks).
  EXPECT_EQ(toolkit::appSpecificMachineId("0123456789abcdef0123456789abcdef"),
            "b0449d01-eb51-4c80-8101-b3745e2b078a");
  const QString other = toolkit::appSpecificMachineId("0123456789abcdef0123456789abcdee");
  EXPECT_NE(other, "b0449d01-eb51-4c80-8101-b3745e2b078a");
  const QRegularExpression v4(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(v4.match(other).hasMatch()) << other.toStdString();
  EXPECT_TRUE(v4.match(toolkit::appSpecificMachineId("not hex at all")).hasMatch());
}

TEST(DeviceInfo, FilesAndFallbacks) {
  QTemporaryDir dir;
  toolkit::DeviceInfoPaths paths;
  paths.machineId = dir.filePath("machine-id");
  paths.dbusMachineId = dir.filePath("dbus-machine-id");
  paths.productName = dir.filePath("product_name");

  // Nothing readable: no GUID (the start-up then makes a random id), no
  // model; the OS release always has a value.
  toolkit::DeviceInfo info = toolkit::readDeviceInfo(paths);
  EXPECT_TRUE(info.systemGuid.isEmpty());
  EXPECT_TRUE(info.modelName.isEmpty());
  EXPECT_FALSE(info.osRelease.isEmpty());

  write(paths.dbusMachineId, "0123456789abcdef0123456789abcdef\n");
  write(paths.productName, "  ThinkPad X1 Carbon Gen 9 \n");
  info = toolkit::readDeviceInfo(paths);
  EXPECT_EQ(info.systemGuid, "b0449d01-eb51-4c80-8101-b3745e2b078a")
      << "the D-Bus copy when /etc has none";
  EXPECT_EQ(info.modelName, "ThinkPad X1 Carbon Gen 9");

  write(paths.machineId, "0123456789abcdef0123456789abcdee\n");
  info = toolkit::readDeviceInfo(paths);
  EXPECT_EQ(info.systemGuid, toolkit::appSpecificMachineId("0123456789abcdef0123456789abcdee"));
  EXPECT_FALSE(info.systemGuid.contains("0123456789abcdef"))
      << "the machine id itself is never handed out";
  EXPECT_EQ(toolkit::readDeviceInfo(paths).systemGuid, info.systemGuid) << "stable";
}

}  // namespace

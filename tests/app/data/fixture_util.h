#pragma once

#include <QFile>
#include <QString>
#include <string>

#include "testing_dirs.h"
#include "utils/json_reader.h"

inline JsonReader::Json loadFixture(const std::string& name) {
  QFile f(QString::fromStdString(lirra::testing::sourceDir() + "/tests/app/data/fixtures/") +
          QString::fromStdString(name));
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open fixture " + name);
  return JsonReader::parse(f.readAll().toStdString());
}

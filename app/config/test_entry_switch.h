#pragma once

// The settings page's hidden test entry: off at start; once turned on (the
// search box's debug access text does it) the about section lists "测试入口"
// for the rest of the run. Nothing turns it off.

#include <QObject>

class TestEntrySwitch : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool on READ isOn NOTIFY changed)
 public:
  static TestEntrySwitch* instance();
  bool isOn() const { return m_on; }
  void turnOn();
  // Tests: off again.
  void resetForTesting();

 signals:
  void changed();

 private:
  bool m_on = false;
};

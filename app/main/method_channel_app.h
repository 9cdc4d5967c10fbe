#pragma once

// MethodChannelApp: the App's end of "lr_app_channel" (native code to the
// App). Its one method, "onInit", carries a map with the text "channel"; a
// non-empty valid channel that differs from the stored one is stored in the
// preference "channel". Every call is logged and answered with no value.

#include <QObject>

class MethodChannelApp : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kChannel = "lr_app_channel";
  // Created at first use; creating it installs the handler.
  static MethodChannelApp* instance();
  static bool exists();

 private:
  MethodChannelApp();
};

// The app's tests run in a QApplication on Qt's offscreen platform; the desktop suite starts
// its own X server for the app, the tray and the host.
#include <gtest/gtest.h>

#include <QApplication>

// What fontconfig's and D-Bus's libraries keep until exit is theirs, not the app's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus-1\nleak:libglib-2.0\n";
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

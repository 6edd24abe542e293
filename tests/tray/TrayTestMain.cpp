// The Qt clients' tests (the tray's, the app's, the backup's) run in a QApplication on Qt's
// offscreen platform: windows are real widgets with no screen. The desktop suites start their
// own X server for the programs.
#include <gtest/gtest.h>

#include <QApplication>

// What fontconfig's and D-Bus's libraries keep until exit is theirs, not the clients'.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus-1\nleak:libglib-2.0\n";
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Not the desktop of whoever runs the tests: the desktop suite brings its own.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

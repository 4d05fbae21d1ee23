// The window tests: one QApplication on the offscreen platform (unless the
// caller chose another), the Qt dispatcher installed as the main-thread
// dispatcher, and a program folder of the tests' own.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/QtDispatcher.h"
#include "support/TempDir.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  tarnwall::test::ScopedHome home;
  tarnwall::app::TQtDispatcher dispatcher;
  tarnwall::platform::TScopedDispatcher installed(dispatcher);
  return RUN_ALL_TESTS();
}

// The main of every GUI test program: Qt on its offscreen platform, the application titled as
// the real program is ("vintrel", from its file's name), and Qt torn down before main returns.
#include <gtest/gtest.h>

#include "framework/Application.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  static int qtArgc = 1;
  static char name[] = "vintrel";
  static char* qtArgv[] = {name, nullptr};
  Application.Initialize(qtArgc, qtArgv);
  const int result = RUN_ALL_TESTS();
  Application.Shutdown();
  return result;
}

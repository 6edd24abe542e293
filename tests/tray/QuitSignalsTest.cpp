// The desktop clients' end on the session's signals: each reaches the event loop, never runs
// inside the handler, wakes it once, and the former handlers come back afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QTest>

#include "QuitSignals.h"

namespace tavrin::tray {
namespace {

TEST(QuitSignals, EachSessionSignalReachesTheLoopOnceAndTheFormerHandlerComesBack) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(sig, nullptr, &before), 0);
    {
      QuitSignals quitSignals;
      ASSERT_TRUE(quitSignals.installed()) << sig;
      QuitSignals second;
      EXPECT_FALSE(second.installed()) << "one at a time";
      int received = 0;
      QObject::connect(&quitSignals, &QuitSignals::received, [&] { ++received; });
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_EQ(received, 0) << sig << ": ran inside the handler";
      ASSERT_TRUE(QTest::qWaitFor([&] { return received > 0; }, 5000)) << sig;
      // The loop goes on without being woken again for the same signal.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      EXPECT_EQ(received, 1) << sig;
      ASSERT_EQ(::raise(sig), 0);
      ASSERT_TRUE(QTest::qWaitFor([&] { return received == 2; }, 5000)) << sig;
    }
    struct sigaction after {};
    ASSERT_EQ(sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
}

}  // namespace
}  // namespace tavrin::tray

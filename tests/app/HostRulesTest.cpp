// The pure rules of quitting, the status line and the command words.
#include <gtest/gtest.h>

#include "app/HostCommands.h"
#include "app/HostMenu.h"
#include "app/HostTermination.h"

namespace tavrin {
namespace {

// While quitting is true, canEnd alone decides and updateBusy has no effect. Otherwise a busy
// update cancels whatever canEnd says, and an idle host either terminates or, when it cannot end
// yet, gets stopThenRetry.
TEST(TavrinHostTermination, DecideTable) {
  using D = TavrinHostTermination::Decision;
  struct Case {
    bool quitting, updateBusy, canEnd;
    D expected;
  };
  const Case cases[] = {
      {true, false, true, D::terminate},  {true, true, true, D::terminate},
      {true, false, false, D::cancel},    {true, true, false, D::cancel},
      {false, true, true, D::cancel},     {false, true, false, D::cancel},
      {false, false, true, D::terminate}, {false, false, false, D::stopThenRetry},
  };
  // decide takes canEnd before updateBusy, while the rows list updateBusy first. All are bools, so
  // the compiler would not notice a swap; keep this order when adding rows or parameters.
  for (auto& c : cases)
    EXPECT_EQ(TavrinHostTermination::decide(c.quitting, c.canEnd, c.updateBusy), c.expected)
        << "quitting=" << c.quitting << " updateBusy=" << c.updateBusy << " canEnd=" << c.canEnd;
}

TEST(HostMenuStatusText, EveryState) {
  using S = HostMachine::State;
  struct Case {
    S state;
    std::optional<double> boot;
    std::optional<std::string> loopback;
    std::optional<std::string> update;
    std::string text;
  };
  const Case cases[] = {
      {S::notInstalled, {}, {}, {}, "TavrinOS is not installed"},
      {S::stopped, 12.0, {}, {}, "TavrinOS is stopped"},
      {S::starting, {}, {}, {}, "TavrinOS is starting…"},
      {S::running, 12.34, {}, {}, "Tavrin is running (woke in 12.3s)"},
      {S::running, 0.05, {}, {}, "Tavrin is running (woke in 0.1s)"},
      {S::running, {}, {}, {}, "Tavrin is running"},
      {S::stopping, {}, {}, {}, "TavrinOS is shutting down…"},
      {S::error, {}, "taken", {}, "TavrinOS is running for another user on this Mac"},
      {S::error, {}, "bound", {}, "TavrinOS hit a problem — see logs"},
      {S::error, {}, {}, {}, "TavrinOS hit a problem — see logs"},
      {S::running, 3.0, {}, "Updating TavrinOS…", "Updating TavrinOS…"},
      {S::stopped, {}, {}, "", ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(HostMenu::statusText(c.state, c.boot, c.loopback, c.update), c.text)
        << static_cast<int>(c.state);
}

// Words match exactly, so a capital or a trailing space yields none. The two update hand-over
// words and "reset" pass even with both flags set; "os-update-now" and "quit" are refused when
// either flag is set alone.
TEST(HostCommandsDispatch, WordsAndBusyRules) {
  using A = HostCommands::Action;
  struct Case {
    std::string word;
    bool resetting, busy;
    A expected;
  };
  // When adding a word that must be refused, give it one row with only resetting set and one with
  // only busy set, since a row with both cannot tell which flag did it.
  const Case cases[] = {
      {"prepare-update", false, false, A::prepareUpdate},
      {"prepare-update", true, true, A::prepareUpdate},
      {"apply-guest-update", true, true, A::applyGuestUpdate},
      {"reset", false, false, A::reset},
      {"reset", true, true, A::reset},  // its own handler ignores a second one
      {"os-update-now", false, false, A::osUpdateNow},
      {"os-update-now", false, true, A::none},
      {"os-update-now", true, false, A::none},
      {"start", false, false, A::start},
      {"start", false, true, A::none},
      {"stop", false, false, A::stop},
      {"stop", true, false, A::none},
      {"restart", false, false, A::restart},
      {"restart", false, true, A::none},
      {"quit", false, false, A::quit},
      {"quit", false, true, A::none},
      {"quit", true, false, A::none},
      {"START", false, false, A::none},
      {"start ", false, false, A::none},
      {"", false, false, A::none},
      {"poweroff", false, false, A::none},
  };
  for (auto& c : cases)
    EXPECT_EQ(HostCommands::dispatch(c.word, c.resetting, c.busy), c.expected)
        << "'" << c.word << "' resetting=" << c.resetting << " busy=" << c.busy;
}

}  // namespace
}  // namespace tavrin

// The host's alerts as they go out on the command socket, held byte for byte in
// tests/golden/host-alerts.txt. The tray's own tests show these same lines as windows, so
// they test against what the host really sends without linking the host.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/desktop/Alert.h"
#include "platform/desktop/CommandSocket.h"
#include "platform/dispatch/VirtualRunLoop.h"
#include "reset/TavrinResetConfirmation.h"
#include "support/FakeScreen.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

// The reset confirmation driven as far as asked, its alert as the host sends it.
std::string resetLine(bool toWordStep, const std::string& typed, uint64_t id) {
  auto loop = std::make_shared<VirtualRunLoop>();
  auto alerts = std::make_shared<Alerts>(loop);
  auto screen = std::make_shared<test::FakeScreen>();
  alerts->setPresenter(screen);
  auto confirmation = std::make_shared<TavrinResetConfirmation>(true, true, std::nullopt, "~/Tavrin", alerts);
  confirmation->start([](TavrinReset::Choice) {});
  if (toWordStep) {
    screen->tick(true);
    screen->click("Continue…");
    if (!typed.empty()) screen->type(typed);
  }
  auto message = CommandSocket::alertMessage(*screen->top());
  message.id = id;  // the golden lines fix the ids
  return CommandChannel::encode(message);
}

std::string plainLine(const std::string& message, const std::vector<std::string>& buttons, uint64_t id) {
  auto alert = Alert::make();
  alert->setMessageText(message);
  alert->setInformativeText("This Tavrin runs 1.1.0.");
  for (auto& b : buttons) alert->addButton(b);
  auto m = CommandSocket::alertMessage(*alert);
  m.id = id;
  return CommandChannel::encode(m);
}

TEST(HostAlertLines, MatchTheGoldenLinesTheTrayIsTestedOn) {
  std::ostringstream now;
  now << "reset-first " << resetLine(false, "", 1) << "\n"
      << "reset-word " << resetLine(true, "", 2) << "\n"
      << "reset-word-typed " << resetLine(true, "RESET", 2) << "\n"
      << "update-now " << plainLine("Update TavrinOS to 1.1.0?", {"Update", "Cancel"}, 3) << "\n"
      << "message " << plainLine("TavrinOS is up to date", {"OK"}, 4) << "\n";
  const auto golden = std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests/golden/host-alerts.txt";
  EXPECT_EQ(test::readFile(golden), now.str())
      << "the host's alert lines changed; if that is meant, write these to " << golden << ":\n"
      << now.str();
}

}  // namespace
}  // namespace tavrin

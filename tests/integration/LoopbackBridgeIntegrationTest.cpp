// The bundled host and tavrin-guest as real processes: readiness, the bridges on the
// fixed loopback ports, cuts when the guest stops, and the guest's host-link requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/foundation/HttpClient.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/HostUnderTest.h"
#include "support/Loopback.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::eventually;
using test::readFile;

class LoopbackBridgeIntegration : public test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeHost());
    // The desktop's link handler, as the host finds it on PATH: records what it is given.
    fs::create_directories(home->path() / "bin");
    opened = home->path() / "opened.txt";
    std::ofstream(home->path() / "bin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(home->path() / "bin/xdg-open", fs::perms::owner_all);
  }
  void launch() {
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    host->launch({"PATH=" + (home->path() / "bin").string() + ":" + path});
    ASSERT_TRUE(host->waitForState("running")) << host->log();
  }
  nlohmann::json status() { return host->status(); }
  std::string log() { return host->log(); }
  pid_t guestPid() { return host->machinePid(); }
  fs::path vsockDir() { return host->vsockDir(); }
  std::string rawRequest(const std::string& request) {
    int fd = test::connectLoopback(48023);
    if (fd < 0) return "";
    writeAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string answer = test::readAll(fd);
    ::close(fd);
    return answer;
  }

  fs::path opened;
};

TEST_F(LoopbackBridgeIntegration, TheGuestBecomesRunningAndAnswersThroughTheBridges) {
  launch();
  auto j = status();
  EXPECT_EQ(j["loopback"], "bound");
  EXPECT_TRUE(j["readyAt"].is_number());
  EXPECT_TRUE(j["bootSeconds"].is_number());
  EXPECT_NE(log().find("TavrinOS ready in "), std::string::npos);

  HttpRequest get;
  get.url = "http://127.0.0.1:48023/tavrin/health";
  get.timeout = 5;
  auto health = performHttp(get);
  EXPECT_EQ(health.status, 200) << health.transport.message();
  auto body = nlohmann::json::parse(health.body, nullptr, false);
  EXPECT_EQ(body["upstream_reachable"], true);
  EXPECT_TRUE(body["queue"].is_object());
  get.url = "http://127.0.0.1:48030/healthz";
  EXPECT_EQ(performHttp(get).status, 200);

  // A client that half-closes after its request still gets the whole answer.
  std::string answer = rawRequest("GET /tavrin/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
  EXPECT_NE(answer.find(" 200 "), std::string::npos);
  EXPECT_NE(answer.find("\"upstream_reachable\":true"), std::string::npos) << answer;
}

TEST_F(LoopbackBridgeIntegration, TheWindowsAddressAnswersTavrinOSsHomePage) {
  // A shared folder with what was brought from the Mac in its Inbox.
  const fs::path shared = home->path() / "Shared Files";
  test::writeFile(shared / "Inbox/Hermes on this Mac.zip", std::string(2048, 'z'));
  test::writeFile(host->dataHome / "files-folder.json",
                  nlohmann::json{{"explicit", true}, {"path", shared.string()}}.dump());
  launch();

  const std::string page = rawRequest("GET / HTTP/1.0\r\nHost: 127.0.0.1:48023\r\n\r\n");
  const auto headerEnd = page.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos) << page;
  const std::string headers = page.substr(0, headerEnd);
  EXPECT_EQ(headers.rfind("HTTP/1.", 0), 0u) << headers;
  EXPECT_EQ(headers.find(" 200 "), 8u) << headers;
  EXPECT_NE(headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << headers;
  EXPECT_NE(page.find("<title>TavrinOS</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("TavrinOS 1.0.0"), std::string::npos);
  EXPECT_NE(page.find("Hermes on this Mac.zip</span><span class=\"size\">2.0 KB"), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"http://127.0.0.1:48030/\""), std::string::npos);

  // Other paths are still not found, in the services' own JSON.
  HttpRequest get;
  get.url = "http://127.0.0.1:48023/nothing-here";
  get.timeout = 5;
  auto missing = performHttp(get);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body, nullptr, false),
            nlohmann::json::parse(R"({"error":"not_found","ok":false})"));
}

TEST_F(LoopbackBridgeIntegration, AStoppedGuestCutsEveryConnectionAndLaterOnesAreClosed) {
  launch();
  // Three idle connections through the bridges, each with a live guest side.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = test::connectLoopback(i == 2 ? 48030 : 48023);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The pipes exist once a request makes it through on each.
  for (int fd : clients) writeAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int fd : clients) {
    char c;
    ASSERT_EQ(::recv(fd, &c, 1, MSG_PEEK), 1);
  }
  // The power button: the guest powers off and the host sees it stop.
  pid_t guest = guestPid();
  ASSERT_GT(guest, 0);
  ::kill(guest, SIGTERM);
  ASSERT_TRUE(eventually([&] { return status().value("state", "") == "stopped"; }, 30)) << log();
  EXPECT_NE(log().find("bridge: closed 3 window connection(s) to the stopped TavrinOS"), std::string::npos)
      << log();
  for (int fd : clients) {
    test::readAll(fd);  // ends: the connection was cut
    ::close(fd);
  }
  // While stopped, a new connection is accepted and closed at once.
  int late = test::connectLoopback(48023);
  ASSERT_GE(late, 0);
  EXPECT_EQ(test::readAll(late), "");
  ::close(late);
  EXPECT_EQ(status()["readyAt"].is_number(), true);  // the last boot's times stay
}

TEST_F(LoopbackBridgeIntegration, TheGuestAsksTheHostToOpenLinks) {
  launch();
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {{"open-url https://tavrin.example/welcome", "opened\n"},
                        {"open-url http://tavrin.example/", "unavailable\n"},
                        {"open-url", "unavailable\n"},
                        {"bring-nonsense", "{\"error\":\"unknown\",\"ok\":false}\n"}};
  for (const auto& c : cases) {
    fs::path out = home->path() / "reply.txt";
    fs::remove(out);
    ChildProcess verb(test::binDir() / "tavrin-guest",
                      {"host-link", "--vsock", vsockDir().string(), c.request}, {}, out);
    EXPECT_EQ(verb.waitExit(20), 0) << c.request;
    EXPECT_EQ(readFile(out), c.reply) << c.request;
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(readFile(opened), "https://tavrin.example/welcome\n");
  EXPECT_NE(log().find("opened link from TavrinOS: tavrin.example"), std::string::npos);
}

}  // namespace
}  // namespace tavrin

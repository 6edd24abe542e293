/*
 * Checks how the host decides that the guest is ready: the status file must name a live process
 * that has bound the loopback ports, and then the setup URL and the UX URL must each answer 200,
 * asked in that order. Most of it runs on a fake client with scripted answers, and the last test
 * sends the real client to a small local server. A probe ends in a callback, which the fixture
 * posts to its loop before it reads the result.
 */
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "basics/TavrinShared.h"
#include "platform/foundation/HttpClient.h"
#include "support/FakeHttp.h"
#include "support/TestEnv.h"
#include "vm/Readiness.h"

namespace tavrin {
namespace {

using namespace test;

class ReadinessProbe : public HttpFixture {
 protected:
  ReadinessProbe() : HttpFixture(/*synchronous=*/false) {}
  void status(const nlohmann::json& j) { writeFile(TavrinShared::statusFile(), j.dump()); }
  bool probe() {
    std::optional<bool> result;
    // The callback may come on another thread, so it only posts; `result` is then written and read
    // on the loop's thread.
    TavrinShared::probeReady(http, *ctx->work, [&, l = loop](bool ok) { l->post([&, ok] { result = ok; }); });
    EXPECT_TRUE(loop->runUntil([&] { return result.has_value(); }));
    // Without a result the failed expectation above is already recorded, and the probe counts as
    // not ready.
    return result.value_or(false);
  }
};

TEST_F(ReadinessProbe, AsksBothHealthURLsOnlyWhenTheHostOwnsItsPorts) {
  const std::string setup = "http://127.0.0.1:48030/healthz";
  const std::string ux = "http://127.0.0.1:48023/tavrin/health";
  http->answer(setup, 200);
  http->answer(ux, 200);
  struct Case {
    const char* name;
    nlohmann::json status;
    bool ready;
  };
  // Both URLs would answer 200, so a false result can come only from the status file. In those
  // cases not one request may go out.
  const Case cases[] = {
      {"no status file", nullptr, false},
      {"another user's host", {{"pid", ::getpid()}, {"loopback", "taken"}}, false},
      {"a host that is gone", {{"pid", 999999999}, {"loopback", "bound"}}, false},
      {"ours", {{"pid", ::getpid()}, {"loopback", "bound"}}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(TavrinShared::statusFile());
    // A null status stands for no file at all, which is why the last case's file is removed first.
    if (!c.status.is_null()) status(c.status);
    size_t before = http->requests().size();
    EXPECT_EQ(probe(), c.ready) << c.name;
    EXPECT_EQ(http->requests().size() - before, c.ready ? 2u : 0u) << c.name;
  }
  for (auto& r : http->requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_DOUBLE_EQ(r.timeout, 1.0);
  }
}

TEST_F(ReadinessProbe, OnlyTwoAnswersOf200AreReady) {
  status({{"pid", ::getpid()}, {"loopback", "bound"}});
  const std::string setup = "http://127.0.0.1:48030/healthz";
  const std::string ux = "http://127.0.0.1:48023/tavrin/health";
  struct Case {
    long setupStatus, uxStatus;
    bool ready;
    bool asksUX;
  };
  // A setup failure ends the probe: {503, 200} never reaches the UX URL, while {200, 503} asks
  // both. Other successes and redirects, such as 204 and 302, fail just as 503 does.
  const Case cases[] = {{200, 200, true, true},  {200, 503, false, true}, {200, 204, false, true},
                        {200, 302, false, true}, {200, 0, false, true},   {503, 200, false, false},
                        {0, 200, false, false},  {301, 200, false, false}};
  for (const auto& c : cases) {
    http->answer(setup, c.setupStatus);
    http->answer(ux, c.uxStatus);
    size_t before = http->count(ux);
    EXPECT_EQ(probe(), c.ready) << c.setupStatus << " " << c.uxStatus;
    EXPECT_EQ(http->count(ux) - before, c.asksUX ? 1u : 0u) << c.setupStatus << " " << c.uxStatus;
  }
}

// The real client against a local server: only an HTTP 200 passes.
class LocalServer {
 public:
  LocalServer() {
    // Port 0 lets the system pick a free one, which is then asked of the daemon. If the daemon
    // does not start, port_ stays 0 and the test stops there.
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                               &LocalServer::handle, this, MHD_OPTION_SOCK_ADDR, nullptr, MHD_OPTION_END);
    if (daemon_) port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~LocalServer() {
    if (daemon_) MHD_stop_daemon(daemon_);
  }
  std::string url(unsigned status) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(status);
  }
  uint16_t port() const { return port_; }

 private:
  static MHD_Result handle(void*, MHD_Connection* connection, const char* url, const char*, const char*,
                           const char*, size_t*, void**) {
    // The path is the status to answer with: "/503" past its slash gives 503.
    unsigned status = static_cast<unsigned>(std::atoi(url + 1));
    auto* response = MHD_create_response_from_buffer(2, const_cast<char*>("ok"), MHD_RESPMEM_PERSISTENT);
    // The redirect leads to a page that answers 200, so a client that followed it would wrongly
    // pass 301 and 302.
    if (status >= 300 && status < 400) MHD_add_response_header(response, "Location", "/200");
    MHD_Result r = MHD_queue_response(connection, status, response);
    // Gives up this function's reference only; the queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return r;
  }
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

TEST(HttpHealthCheck, OnlyStatus200PassesWithTheRealClient) {
  LocalServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string url;
    bool passes;
  };
  const Case cases[] = {
      {server.url(200), true},
      {server.url(204), false},
      {server.url(302), false},
      {server.url(301), false},
      {server.url(503), false},
      {server.url(404), false},
      {"http://127.0.0.1:1/healthz", false},
  };
  auto work = std::make_shared<WorkQueues>();
  auto http = makeCurlHttpClient(work);
  for (const auto& c : cases) {
    std::promise<bool> result;
    Readiness::checkURL(*http, c.url, [&](bool ok) { result.set_value(ok); });
    // Waits for the callback, which holds `result` by reference, before the promise goes out of
    // scope.
    EXPECT_EQ(result.get_future().get(), c.passes) << c.url;
  }
}

}  // namespace
}  // namespace tavrin

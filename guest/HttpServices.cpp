#include "HttpServices.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Console.h"
#include "DevShell.h"
#include "Guest.h"
#include "HomePage.h"
#include "Scenario.h"
#include "Threads.h"
#include "Updates.h"
#include "VsockServer.h"
#include "protocol/GuestServices.h"

namespace tavrin::guest::Http {

namespace {

// Request bodies beyond this are refused: nothing the guest serves takes more.
constexpr size_t kMaxBody = 1 << 20;
// Connections one service holds at once. One past it is closed at once, before the daemon
// takes it: libmicrohttpd 0.9.75's polling thread blocks for good on its own mutex when a
// connection handed over with MHD_add_connection meets its connection limit, and then ends
// nothing and answers nothing. So the daemon's own limit stays far above this count, which
// is kept here.
constexpr unsigned kMaxConnections = 512;
constexpr unsigned kDaemonLimit = 4 * kMaxConnections;
// A connection with nothing to read or write ends after this: the keep-alive between requests
// and the wait for a request's header, as a web server bounds both (the scenario's
// "httpIdleSeconds" shortens it for tests).
constexpr double kIdleSeconds = 15;

std::mutex gMutex;
std::map<uint32_t, std::map<std::pair<std::string, std::string>, Route>> gRoutes;

// A service's daemon and the connections handed to it that it has not closed yet.
struct Service {
  MHD_Daemon* daemon = nullptr;
  std::atomic<unsigned> open{0};
};

struct Pending {
  Request request;
  bool tooLarge = false;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* request = static_cast<Request*>(cls);
  std::string name = key ? key : "";
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  request->headers[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result answer(MHD_Connection* connection, const Response& response) {
  auto* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                            MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  if (!response.contentType.empty()) MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
  MHD_Result result = MHD_queue_response(connection, response.status, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* uploadData, size_t* uploadSize, void** state) {
  const uint32_t port = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cls));
  auto* pending = static_cast<Pending*>(*state);
  if (!pending) {
    pending = new Pending;
    pending->request.method = method ? method : "";
    pending->request.path = url ? url : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &pending->request);
    *state = pending;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    if (pending->request.body.size() + *uploadSize > kMaxBody)
      pending->tooLarge = true;
    else
      pending->request.body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  if (pending->tooLarge) return answer(connection, {413, R"({"error":"too_large","ok":false})"});
  Route handler;
  bool pathKnown = false;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto& routes = gRoutes[port];
    auto it = routes.find({pending->request.method, pending->request.path});
    if (it != routes.end()) handler = it->second;
    for (auto& [key, _] : routes)
      if (key.second == pending->request.path) pathKnown = true;
  }
  if (!handler)
    return answer(connection, pathKnown ? Response{405, R"({"error":"method_not_allowed","ok":false})"}
                                        : Response{404, R"({"error":"not_found","ok":false})"});
  Response response;
  try {
    response = handler(pending->request);
  } catch (const std::exception& e) {
    response = failure(statusFrom(e));  // a route's library threw (nlohmann::json, std::filesystem)
  }
  return answer(connection, response);
}

void finished(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*state);
  *state = nullptr;
}

void connectionNotice(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) --static_cast<Service*>(cls)->open;
}

Service* startService(uint32_t port) {
  auto* service = new Service;  // lives as long as the process, like its daemon's thread
  double idle = Scenario::number("httpIdleSeconds", kIdleSeconds);
  unsigned timeout =
      idle >= 1 && idle <= 3600 ? static_cast<unsigned>(idle) : static_cast<unsigned>(kIdleSeconds);
  service->daemon = MHD_start_daemon(
      MHD_USE_NO_LISTEN_SOCKET | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr,
      nullptr, handle, reinterpret_cast<void*>(static_cast<uintptr_t>(port)), MHD_OPTION_NOTIFY_COMPLETED,
      finished, nullptr, MHD_OPTION_NOTIFY_CONNECTION, connectionNotice, service,
      MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_LIMIT, kDaemonLimit, MHD_OPTION_END);
  return service;
}

// The vsock server hands over each connection after its CONNECT line; the HTTP server takes it from there.
void serveWith(Service* service, int fd) {
  if (!service->daemon || service->open.fetch_add(1) >= kMaxConnections) {
    --service->open;
    ::close(fd);
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The daemon closes fd itself when it cannot take it; no close notice follows then.
  if (MHD_add_connection(service->daemon, fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != MHD_YES)
    --service->open;
}

int statusKnob(const char* key) {
  double v = Scenario::number(key, 200);
  return v >= 100 && v <= 599 ? static_cast<int>(v) : 200;
}

Response setupHealth(const Request&) {
  int status = statusKnob("setupHealthStatus");
  return {static_cast<unsigned>(status), nlohmann::json({{"ok", status == 200}}).dump()};
}

Response uxHealth(const Request&) {
  auto scenario = Scenario::read();
  int status = Updates::healthOverride().value_or(statusKnob("uxHealthStatus"));
  if (auto raw = scenario.find("uxHealthBody"); raw != scenario.end() && raw->is_string())
    return {static_cast<unsigned>(status), raw->get<std::string>()};
  nlohmann::json queue = {{"liveness_available", true}, {"active", 0}, {"queued", 0}};
  if (auto q = scenario.find("queue"); q != scenario.end() && q->is_object()) queue = *q;
  bool upstream = true;
  if (auto u = scenario.find("upstreamReachable"); u != scenario.end() && u->is_boolean()) upstream = *u;
  return {static_cast<unsigned>(status),
          nlohmann::json({{"ok", status == 200}, {"upstream_reachable", upstream}, {"queue", queue}}).dump()};
}

// The home page, from what the guest knows now.
Response homePage(const Request&) {
  auto updates = Updates::summary();
  HomePage::State state;
  state.release = updates.installed;
  state.uptimeSeconds = uptimeSeconds();
  state.installing = updates.installing;
  state.offered = updates.offered;
  if (auto share = filesShare()) state.inbox = HomePage::listInbox(*share / "Inbox");
  state.setupURL = "http://127.0.0.1:" + std::to_string(GuestServices::loopbackSetupPort) + "/";
  return {200, HomePage::render(state), "text/html; charset=utf-8"};
}

// Registers the port once the service is up, so that until then the port is refused.
Status bringUp(uint32_t port, const char* delayKey, Vsock::Handler handler) {
  double delay = Scenario::number(delayKey, 0);
  if (!(delay > 0)) {
    Vsock::registerPort(port, std::move(handler));
    return Status::OK();
  }
  return threads().start([port, delay, handler = std::move(handler)] {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(delay, 3600.0)));
    Vsock::registerPort(port, handler);
  });
}

}  // namespace

Response failure(const Status& status) {
  return {500, nlohmann::json({{"error", status.message()}, {"ok", false}}).dump()};
}

void route(uint32_t port, const std::string& method, const std::string& path, Route handler) {
  std::lock_guard<std::mutex> lock(gMutex);
  gRoutes[port][{method, path}] = std::move(handler);
}

Status install() {
  route(GuestServices::setup.port, "GET", std::string(GuestServices::setupHealthPath), setupHealth);
  route(GuestServices::userInterface.port, "GET", std::string(GuestServices::uxHealthPath), uxHealth);
  route(GuestServices::userInterface.port, "GET", "/", homePage);
  static Service* setup = startService(GuestServices::setup.port);
  static Service* ux = startService(GuestServices::userInterface.port);
  if (!setup->daemon || !ux->daemon) Console::line("tavrin-http: cannot start the web services");
  Status up = bringUp(GuestServices::setup.port, "setupDelaySeconds", [](int fd) { serveWith(setup, fd); });
  if (up)
    up = bringUp(GuestServices::userInterface.port, "uxDelaySeconds", [](int fd) { serveWith(ux, fd); });
  if (up) up = bringUp(GuestServices::developerShell.port, "devShellDelaySeconds", DevShell::serve);
  return up;
}

}  // namespace tavrin::guest::Http

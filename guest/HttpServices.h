#pragma once
// The guest's web services on their vsock ports: the setup service (8930) and the user
// interface (8923: its home page at "/" and its health), HTTP servers that take each
// connection the vsock server hands over, and the developer shell port (9200). Other services
// add routes of their own.
// Scenario knobs, read afresh on each request unless noted:
//   "setupDelaySeconds", "uxDelaySeconds", "devShellDelaySeconds" (read at boot): how long
//       after boot each port starts to answer; until then it is refused
//   "setupHealthStatus", "uxHealthStatus": the status of GET /healthz and /tavrin/health (200)
//   "upstreamReachable" (bool, true), "queue" (object; {"liveness_available":true,
//       "active":0,"queued":0}): the health answer's "upstream_reachable" and "queue"
//   "uxHealthBody" (text): the whole body of /tavrin/health instead, for malformed answers
// route() from any thread (a lock guards the routes); a route runs on its service's libmicrohttpd
// thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/Status.h"

namespace tavrin::guest::Http {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
};

using Route = std::function<Response(const Request&)>;

// Adds (or replaces) the route for method and path on an HTTP port of the guest. Any thread.
void route(uint32_t port, const std::string& method, const std::string& path, Route handler);

// The answer to a request that failed: 500 {"error": its text, "ok": false}.
Response failure(const Status& status);

// Starts both HTTP servers with their health routes and the developer shell port. Each
// port answers once its service is up (the scenario's per-service delay). An error when the
// thread that waits for a service cannot be made.
Status install();

}  // namespace tavrin::guest::Http

// The metrics endpoint: GET /metrics answers the Prometheus text of the
// service's metrics over HTTP; with the status views given, GET / is the
// status page (with /status.css, /status.js) and GET /status.json its data.
// One internal thread of the HTTP library serves it; each page is rendered
// per request from the live state.
//
// The HTTP library (and the TLS libraries it pulls in) is loaded when an
// endpoint starts, so a service with its metrics off neither maps nor needs it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/status.h"

namespace hav {

class MetricsEndpoint {
 public:
  using Render = std::function<std::string()>;
  struct Views {
    Render metrics;      // GET /metrics
    Render status_html;  // GET /; none: only /metrics is served
    Render status_json;  // GET /status.json
  };

  // The shared library that serves HTTP, by its run-time name.
  static constexpr char kHttpLibrary[] = "libmicrohttpd.so.12";

  // Loads `http_library` and listens on `listen` (a numeric IPv4 address) and
  // `port` (0: any free port, for tests). The error is a sentence for the log:
  // "cannot load the HTTP library: …" when the library cannot be loaded,
  // "cannot listen on …" when it cannot listen.
  static Result<std::unique_ptr<MetricsEndpoint>> Start(const std::string& listen, uint16_t port, Views views,
                                                        const char* http_library = kHttpLibrary);
  static Result<std::unique_ptr<MetricsEndpoint>> Start(const std::string& listen, uint16_t port, Render metrics,
                                                        const char* http_library = kHttpLibrary) {
    return Start(listen, port, Views{std::move(metrics), {}, {}}, http_library);
  }
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  uint16_t port() const { return port_; }

 private:
  struct Server;  // the HTTP library's daemon and what its requests need
  explicit MetricsEndpoint(std::unique_ptr<Server> server);

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

}  // namespace hav

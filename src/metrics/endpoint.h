// The metrics endpoint: GET /metrics answers the Prometheus text of the
// service's metrics over HTTP. One internal thread of the HTTP library
// serves it; the page is rendered per request from the atomic counters.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/status.h"

struct MHD_Daemon;

namespace hav {

class MetricsEndpoint {
 public:
  using Render = std::function<std::string()>;

  // Listens on `listen` (a numeric IPv4 address) and `port` (0: any free
  // port, for tests). The error says why it cannot listen.
  static Result<std::unique_ptr<MetricsEndpoint>> Start(const std::string& listen, uint16_t port, Render render);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  uint16_t port() const { return port_; }

 private:
  explicit MetricsEndpoint(Render render) : render_(std::move(render)) {}

  Render render_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace hav

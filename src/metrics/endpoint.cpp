#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace hav {
namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr unsigned kConnectionLimit = 8;
constexpr unsigned kConnectionTimeoutS = 10;

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result r = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return r;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* upload_size, void**) {
  auto* render = static_cast<MetricsEndpoint::Render*>(cls);
  // Request bodies are not wanted; whatever comes is dropped.
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  const std::string_view m(method);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
  }
  if (std::string_view(url) != "/metrics") return Reply(connection, MHD_HTTP_NOT_FOUND, "try /metrics\n", "text/plain");
  return Reply(connection, MHD_HTTP_OK, (*render)(), kContentType);
}

}  // namespace

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(const std::string& listen, uint16_t port,
                                                                Render render) {
  using R = Result<std::unique_ptr<MetricsEndpoint>>;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, listen.c_str(), &addr.sin_addr) != 1) {
    return R::Fail(Status::Error("not an IPv4 address: " + listen));
  }
  std::unique_ptr<MetricsEndpoint> e(new MetricsEndpoint(std::move(render)));
  errno = 0;
  e->daemon_ =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, port, nullptr, nullptr, &OnRequest, &e->render_,
                       MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
                       kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_END);
  if (!e->daemon_) {
    const int err = errno;
    return R::Fail(Status::Error(listen + ":" + std::to_string(port) + ": " +
                                 (err ? std::strerror(err) : "the HTTP server did not start")));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(e->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  e->port_ = info ? info->port : port;
  return R{std::move(e), Status()};
}

MetricsEndpoint::~MetricsEndpoint() {
  if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace hav

#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "metrics/status_page.h"

namespace hav {
namespace {

// The calls the endpoint makes into the HTTP library, resolved at run time.
struct HttpLibrary {
  decltype(&MHD_start_daemon) start_daemon = nullptr;
  decltype(&MHD_stop_daemon) stop_daemon = nullptr;
  decltype(&MHD_get_daemon_info) get_daemon_info = nullptr;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&MHD_add_response_header) add_response_header = nullptr;
  decltype(&MHD_queue_response) queue_response = nullptr;
  decltype(&MHD_destroy_response) destroy_response = nullptr;
};

template <class Fn>
bool Resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  return fn != nullptr;
}

std::string LoadError(const char* name) {
  const char* why = ::dlerror();
  return std::string("cannot load the HTTP library: ") + (why ? why : name);
}

// Loads the library and resolves every call. A loaded library stays loaded
// for the life of the process: the TLS libraries under it are not made to be
// unloaded, and the service starts its endpoint once.
Result<HttpLibrary> LoadHttpLibrary(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Result<HttpLibrary>::Fail(LoadError(name));
  HttpLibrary http;
  if (!(Resolve(handle, "MHD_start_daemon", http.start_daemon) &&
        Resolve(handle, "MHD_stop_daemon", http.stop_daemon) &&
        Resolve(handle, "MHD_get_daemon_info", http.get_daemon_info) &&
        Resolve(handle, "MHD_create_response_from_buffer", http.create_response_from_buffer) &&
        Resolve(handle, "MHD_add_response_header", http.add_response_header) &&
        Resolve(handle, "MHD_queue_response", http.queue_response) &&
        Resolve(handle, "MHD_destroy_response", http.destroy_response))) {
    auto failed = Result<HttpLibrary>::Fail(LoadError(name));
    ::dlclose(handle);
    return failed;
  }
  return http;
}

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
// Every answer: nothing loads from elsewhere, nothing runs but the page's
// own script, nothing is cached, framed, sniffed or referred onward.
constexpr std::pair<const char*, const char*> kHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
};
// Enough connections that clients holding some open without asking anything
// (a forgotten browser tab, a port scanner) leave room for the scraper; an
// idle connection is closed after a few seconds, which also frees the room a
// burst took. Each open connection costs a memory pool of the library's.
constexpr unsigned kConnectionLimit = 64;
constexpr unsigned kConnectionTimeoutS = 3;

}  // namespace

struct MetricsEndpoint::Server {
  HttpLibrary http;
  Views views;
  MHD_Daemon* daemon = nullptr;

  MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) const {
    MHD_Response* response =
        http.create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    http.add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    for (const auto& [name, value] : kHeaders) http.add_response_header(response, name, value);
    const MHD_Result r = http.queue_response(connection, status, response);
    http.destroy_response(response);
    return r;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                              const char*, size_t* upload_size, void**) {
    const auto* server = static_cast<const Server*>(cls);
    // Request bodies are not wanted; whatever comes is dropped.
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    const std::string_view m(method);
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
      return server->Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    }
    return server->Route(connection, url);
  }

  MHD_Result Route(MHD_Connection* connection, std::string_view url) const {
    if (url == "/metrics") return Reply(connection, MHD_HTTP_OK, views.metrics(), kContentType);
    if (views.status_html) {
      if (url == "/") return Reply(connection, MHD_HTTP_OK, views.status_html(), "text/html; charset=utf-8");
      if (url == "/status.json") return Reply(connection, MHD_HTTP_OK, views.status_json(), "application/json");
      if (url == "/status.css")
        return Reply(connection, MHD_HTTP_OK, std::string(kStatusCss), "text/css; charset=utf-8");
      if (url == "/status.js") {
        return Reply(connection, MHD_HTTP_OK, std::string(kStatusJs), "text/javascript; charset=utf-8");
      }
    }
    return Reply(connection, MHD_HTTP_NOT_FOUND, "try /metrics\n", "text/plain");
  }
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Server> server) : server_(std::move(server)) {}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(const std::string& listen, uint16_t port, Views views,
                                                                const char* http_library) {
  using R = Result<std::unique_ptr<MetricsEndpoint>>;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, listen.c_str(), &addr.sin_addr) != 1) {
    return R::Fail(Status::Error("cannot listen on not an IPv4 address: " + listen));
  }
  auto http = LoadHttpLibrary(http_library);
  if (!http.ok()) return R::Fail(http.status);
  auto server = std::make_unique<Server>(Server{http.value(), std::move(views)});
  errno = 0;
  server->daemon = server->http.start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, port, nullptr, nullptr, &Server::OnRequest, server.get(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_END);
  if (!server->daemon) {
    const int err = errno;
    return R::Fail(Status::Error("cannot listen on " + listen + ":" + std::to_string(port) + ": " +
                                 (err ? std::strerror(err) : "the HTTP server did not start")));
  }
  const MHD_DaemonInfo* info = server->http.get_daemon_info(server->daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::unique_ptr<MetricsEndpoint> e(new MetricsEndpoint(std::move(server)));
  e->port_ = info ? info->port : port;
  return R{std::move(e), Status()};
}

MetricsEndpoint::~MetricsEndpoint() {
  if (server_->daemon) server_->http.stop_daemon(server_->daemon);
}

}  // namespace hav

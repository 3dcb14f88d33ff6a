// Readiness and stopping notices for the Type=notify systemd unit: one
// datagram with the state text to the socket that NOTIFY_SOCKET names. Used by
// the composition root (app.cpp). Written here instead of linking libsystemd,
// which brought seven libraries and about 1 MiB of resident memory into the
// process for this one call.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace hav {

// Sends `state` (e.g. "READY=1") to the service manager. Does nothing when
// NOTIFY_SOCKET is unset or empty, i.e. when not started by systemd. The name
// is a path ("/...") or, with a leading "@", an abstract socket name.
Status NotifyServiceManager(std::string_view state);
// The same to a socket named as NOTIFY_SOCKET would name it. With `wait`
// false a full socket queue drops the notice instead of blocking the caller.
Status NotifySocket(const std::string& socket_name, std::string_view state, bool wait = true);

}  // namespace hav

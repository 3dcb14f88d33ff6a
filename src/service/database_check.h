// The configuration check of the [database] TLS files: each one the
// connection would load is read ahead, so `check` names the file and the
// reason instead of only the connection's refusal.
#pragma once

#include <string>
#include <vector>

#include "setting/settings.h"

namespace hav {

// One line per file that cannot be used; nothing when UseTLS is off.
std::vector<std::string> CheckDatabaseTlsFiles(const Database& d);

}  // namespace hav

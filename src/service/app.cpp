#include "service/app.h"

#include <cstdio>

namespace hav {

int RunService(const char*, const sigset_t&) { return 0; }
int RunCheck(const char*) { return 0; }

}  // namespace hav

// havrolincom: radio-terminal communication service.
#include <malloc.h>

#include "service/entry.h"

int main(int argc, char** argv) {
  // Frame dispatch runs on up to a few dozen threads that each allocate a
  // little; glibc would give each its own arena (up to 8 per core), whose
  // pages stay with the process. Two arenas keep the small host's memory
  // flat under load at no measurable cost in lock waits.
  mallopt(M_ARENA_MAX, 2);
  return hav::ProgramMain(argc, argv);
}

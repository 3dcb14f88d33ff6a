// havrolincom: radio-terminal communication service.
#include "service/entry.h"

int main(int argc, char** argv) { return hav::ProgramMain(argc, argv); }

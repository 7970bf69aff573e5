// libFuzzer entry for the display target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::display_file)

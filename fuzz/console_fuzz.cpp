// libFuzzer entry for the console target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::console_bytes)

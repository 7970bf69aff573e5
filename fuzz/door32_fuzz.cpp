// libFuzzer entry for the door32 target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::door32_file)

// libFuzzer entry for the utf8 target (see host_targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::utf8_bytes)

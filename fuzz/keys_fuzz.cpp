// libFuzzer entry for the keys target (see host_targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::key_bytes)

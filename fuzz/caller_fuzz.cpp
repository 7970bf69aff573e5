// libFuzzer entry for the caller target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::caller_bytes)

// libFuzzer entry for the access_list target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::access_list)

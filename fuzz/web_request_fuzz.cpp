// libFuzzer entry for the web_request target (see host_targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::web_request)

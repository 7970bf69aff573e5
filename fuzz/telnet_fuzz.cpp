// libFuzzer entry for the telnet target (see host_targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::telnet_bytes)

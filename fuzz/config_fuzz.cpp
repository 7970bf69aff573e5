// libFuzzer entry for the config target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::config_file)

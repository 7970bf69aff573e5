// libFuzzer entry for the door_sys target (see targets.h).
#include "fuzz/targets.h"

SUMBREL_FUZZ_TARGET(fuzz::drop_file)

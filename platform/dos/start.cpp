// The DOS build's entry from start.S: constructors, the runtime's start-up,
// then the door.
#include "platform/dos/start.h"

#include "app/app.h"

void dos_start() {
    for (InitFunction* f = __init_array_start; f != __init_array_end; ++f) (*f)();
    char** argv = nullptr;
    int argc = dos_start_args(&argv);
    door_main(argc, argv);
}

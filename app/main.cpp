// Program entry and the run sequence of the whole door.
#include "app/app.h"

#include "door/door.h"

const char DEFAULT_CONFIG[] = "SUMBREL.CNF";

void door_main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : DEFAULT_CONFIG;
    // The configuration file stays open across door_init: its first five
    // items are what door_init needs, the rest are read once it has run.
    DosStream* f = read_config(path);
    door_init();
    read_config_rest(f);
    check_access();
    page_menu();
    banner_exit(0);
}

// Forced into every source of the door (and the runtime it shares) in the
// fuzz build only: each variable they define from here on goes into one of
// two sections of its own, whose bounds the linker gives as
// __start_NAME/__stop_NAME. door_state.cpp keeps a copy of both sections
// as they stood at start-up and puts it back before each input, so every
// input meets the door as a fresh process would: the records zeroed, each
// Part's own state at its first value, no stream left open.
//
// The address sanitizer still guards these variables: it keeps their red
// zones inside the same sections.
#pragma clang section bss = "sumbrel_door_bss" data = "sumbrel_door_data"

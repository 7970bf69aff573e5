// sumbrel: the door on the emulated PC, in the current directory, with the
// command line's arguments and an empty keyboard; the console's bytes go to
// standard output. A stand-in until the Linux wiring takes its place.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/sim/sim.h"

int main(int argc, char** argv) {
    sim::Sim s(std::filesystem::current_path().string());
    std::string script = "args";
    for (int i = 1; i < argc; ++i) script += " \"" + sim::escape_text(argv[i]) + "\"";
    // As long as the door runs: with no keys it ends at its inactivity limit.
    script += "\nend 1000000\n";
    if (!s.script(script)) {
        std::fprintf(stderr, "sumbrel: %s\n", s.error().c_str());
        return 2;
    }
    s.run_door();
    std::fwrite(s.local().data(), 1, s.local().size(), stdout);
    return s.exited() ? s.exit_code() : 0;
}

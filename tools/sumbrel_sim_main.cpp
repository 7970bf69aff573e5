// sumbrel-sim [--dir DIR] SCRIPT: runs the door on the sim machine, DIR (by
// default the current directory) being drive C: and its current directory,
// and prints what the call did. The formats are in docs/sumbrel-sim.md.
//
// Exit status: 0 the script ran to its end (whatever the door's code),
// 2 the script or its files are malformed, 3 an expect failed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/emu/host_file.h"
#include "platform/sim/sim.h"

namespace {

constexpr int EXIT_RAN = 0;
constexpr int EXIT_MALFORMED = 2;
constexpr int EXIT_EXPECT_FAILED = 3;

int usage() {
    std::cerr << "usage: sumbrel-sim [--dir DIR] SCRIPT\n";
    return EXIT_MALFORMED;
}

}  // namespace

int main(int argc, char** argv) {
    emu::host_file::binary_standard_streams();
    std::string dir = ".";
    std::string script_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir") {
            if (++i >= argc) return usage();
            dir = argv[i];
        } else if (a.size() > 6 && a.compare(0, 6, "--dir=") == 0) {
            dir = a.substr(6);
        } else if (script_path.empty() && !(a.size() > 1 && a[0] == '-')) {
            script_path = a;
        } else {
            return usage();
        }
    }
    if (script_path.empty()) return usage();

    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
        std::cerr << "sumbrel-sim: cannot read " << script_path << "\n";
        return EXIT_MALFORMED;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::cerr << "sumbrel-sim: " << dir << " is not a folder\n";
        return EXIT_MALFORMED;
    }

    sim::Sim s(std::filesystem::absolute(dir, ec).lexically_normal().string());
    if (!s.script(text.str())) {
        std::cerr << "sumbrel-sim: " << script_path << ": " << s.error() << "\n";
        return EXIT_MALFORMED;
    }
    s.run_door();
    std::string out = s.output();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return s.expect_failed() ? EXIT_EXPECT_FAILED : EXIT_RAN;
}

// The programs and libraries installed with sumbrel: sumbrel-web (the
// `sumbrel web` command) and the call log's library. Each is looked for in
// the running program's own folder first (a build tree, or a copy of the
// board's own), then where the package puts it: the web on PATH, the
// library in the package's folder under the library directory. Neither a
// folder nor a name comes from the environment's text but PATH's own
// search, and nothing goes through a shell.
#pragma once

#include <string>
#include <vector>

namespace host {

// The folder of the running program (/proc/self/exe), empty when unknown.
std::string program_folder();

// Replaces this process with the companion program `name`, with `args` as
// its arguments after its name; returns only when it could not be run,
// with *error.
void exec_companion(const std::string& name, const std::vector<std::string>& args, std::string* error);

// Where the companion library `name` may be, in the order to try.
std::vector<std::string> companion_library_paths(const std::string& name);

}  // namespace host

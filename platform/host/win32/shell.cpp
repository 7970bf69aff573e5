// The sysop's shell on Windows: not there yet (a pseudo-console would carry
// it), so the door's exec of its command interpreter fails as DOS fails to
// find the program, and the door comes straight back (see shell.h).
#include "platform/host/shell.h"

namespace host {

std::string shell_program(const char* comspec, const char*) {
    return comspec != nullptr && *comspec != '\0' ? comspec : "cmd.exe";
}

int16_t run_shell(emu::Machine&, const std::vector<std::string>&, ShellHost&) { return DOS_ENOENT; }

}  // namespace host

// sumbrel.exe [CONFIG]: the door on Windows. The emulated PC is wired to the
// sysop's console (this process's console), the real clock, the call's line
// (SUMBREL_COMn of the port the drop file names, see call_port.h; the
// socket or COM handle a DOOR32.SYS hands over, see door32.h) and the
// console's bell; the door runs on it exactly as on a PC and its exit code
// becomes this process's exit status (-99 is seen as 157, as on DOS).
//
// SUMBREL_PAGE_HOOK=COMMAND runs COMMAND through cmd.exe at each page's start
// and end (page_hook.h, win32/hook_process.cpp). Closing the console, a
// logoff or a shutdown hangs up the call (hangup.h): the door ends through
// its lost-carrier path with 157.
//
// The sysop's tools of the Linux build (the console socket, attach, wfc,
// the call log and the web server) are not part of it. SUMBREL_TIME and
// SUMBREL_CONSOLE_LOG are as on Linux, for tests.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/call_port.h"
#include "platform/host/door_run.h"
#include "platform/host/hangup.h"
#include "platform/host/host_wiring.h"
#include "platform/host/lines.h"
#include "platform/host/page_hook.h"
#include "platform/host/shell.h"
#include "platform/host/sound.h"
#include "platform/host/terminal.h"
#include "platform/host/win32/hook_supervisor.h"

namespace {

std::string narrow(const wchar_t* w, size_t n) {
    if (n == 0) return "";
    int k = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(k), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), k, nullptr, nullptr);
    return s;
}

// The process's environment as UTF-8 "NAME=VALUE" strings, without the
// entries Windows keeps for each drive's current folder ("=C:=C:\BBS").
std::vector<std::string> environment_now() {
    std::vector<std::string> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        if (*e == L'=') continue;
        out.push_back(narrow(e, std::wcslen(e)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

std::string env_value(const std::vector<std::string>& environment, const std::string& name) {
    for (const std::string& e : environment)
        if (e.size() > name.size() && e[name.size()] == '=' && ::_strnicmp(e.c_str(), name.c_str(), name.size()) == 0)
            return e.substr(name.size() + 1);
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && narrow(host::HOOK_SUPERVISOR_ARGUMENT, std::wcslen(host::HOOK_SUPERVISOR_ARGUMENT)) == argv[1])
        return host::run_hook_supervisor();
    host::install_door_hangups();
    host::LocalTime now = host::local_time_now();
    std::vector<std::string> environment = environment_now();
    emu::PcOptions options = host::door_pc_options(now, env_value(environment, "SUMBREL_TIME").c_str());

    // The call's line first: a tcp-listen line waits here for its caller.
    // Only the port the drop file names is opened (or the handle a
    // DOOR32.SYS hands over).
    const host::CallPort call = host::find_call_port(argc, argv, environment);
    std::string call_setting =
        call.com >= 0 ? env_value(environment, "SUMBREL_COM" + std::to_string(call.com + 1)) : "";
    auto tell = [](const std::string& r) { std::fprintf(stderr, "sumbrel: %s\n", r.c_str()); };
    std::vector<std::string> failures;
    std::unique_ptr<host::HostLine> line =
        host::open_call_line(call, call_setting.empty() ? nullptr : call_setting.c_str(), options, {}, &failures);

    host::Terminal terminal;
    host::Terminal::Options terminal_options;
    terminal_options.leave_hangup_signals = true;
    terminal.open(terminal_options);
    std::unique_ptr<host::Sound> sound = host::open_sound([&terminal] { terminal.bell(); });
    host::HostWiring wiring(&terminal, sound.get());
    // Every line attached, a DOOR32.SYS call's too, feeds the door's ring
    // no faster than it has room.
    wiring.set_receive_room(host::door_ring_room);
    int log = -1;
    std::string log_path = env_value(environment, "SUMBREL_CONSOLE_LOG");
    if (!log_path.empty()) {
        log = ::_open(log_path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, 0644);
        wiring.set_console_log(log);
    }

    // The hook's reports are kept for the door's end, below its last screen.
    constexpr size_t KEPT_REPORTS = 20;
    std::vector<std::string> hook_reports;
    std::unique_ptr<host::PageHook> page_hook;
    std::string hook = env_value(environment, "SUMBREL_PAGE_HOOK");
    if (!hook.empty()) {
        page_hook = std::make_unique<host::PageHook>(hook, environment, [&](const std::string& r) {
            if (hook_reports.size() < KEPT_REPORTS) hook_reports.push_back(r);
        });
        wiring.set_page_hook(page_hook.get());
    }

    host::DoorRun run;
    run.options = options;
    run.now = now;
    run.environment = environment;
    run.default_comspec = host::shell_program(nullptr, nullptr);
    run.line = line.get();
    run.com = call.com;
    run.failures = &failures;
    run.args.assign(argv + 1, argv + argc);
    run.page_hook = page_hook.get();
    int code = host::run_door(wiring, run);
    // The line goes after the machine whose UART held it: it writes out what
    // the door sent last.
    line.reset();
    terminal.restore();
    // And once more below the last screen, where it stays after the door.
    for (const std::string& f : failures) tell(f);
    for (const std::string& r : hook_reports) tell(r);
    if (log >= 0) ::_close(log);
    return code & 0xFF;
}

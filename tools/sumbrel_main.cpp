// sumbrel [CONFIG]: the door on Linux. The emulated PC is wired to the
// sysop's terminal (this process's terminal), the real clock, the call's
// line (SUMBREL_COMn of the port the drop file names, see call_port.h), a
// sound device and the sysop's shell; the door runs on it exactly as on a
// PC and its exit code becomes this process's exit status (-99 is seen as
// 157, as on DOS).
//
// SUMBREL_CONSOLE=PATH serves the sysop's console on a socket at PATH
// (sysop/console_server.h); `sumbrel attach PATH` shows it in another terminal
// (sysop/attach.h); `sumbrel web` serves the consoles of a directory to a
// browser (web/web.h), and `sumbrel wfc [DIR]` every node whose console is in
// DIR (sysop/wfc.h). With it and no terminal, nothing goes to standard output.
// SUMBREL_PAGE_HOOK=COMMAND runs COMMAND at each page's start and end
// (page_hook.h). SUMBREL_LOG=PATH records the call in the call log at PATH
// (sysop/call_log.h); `sumbrel log [PATH]` prints it (sysop/call_log_tool.h).
// A drop folder with DOOR32.SYS and no DOOR.SYS is read as DOOR32.SYS
// (door32.h).
//
// SIGHUP and SIGTERM hang up the call (hangup.h): the door ends through
// its lost-carrier path with 157; a second one ends it at once, with the
// door's own exit status.
//
// SUMBREL_COMn=none leaves the port without a UART. Two settings are for
// tests: SUMBREL_TIME=HH:MM:SS sets the door's time of day at start instead
// of the local time, SUMBREL_CONSOLE_LOG=FILE appends every byte the door
// writes to its console to FILE.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "door/door.h"
#include "platform/emu/console.h"
#include "platform/emu/machine.h"
#include "platform/host/call_port.h"
#include "platform/host/door32.h"
#include "platform/host/door_run.h"
#include "platform/host/sysop/attach.h"
#include "platform/host/sysop/call_log.h"
#include "platform/host/sysop/call_log_library.h"
#include "platform/host/sysop/companions.h"
#include "platform/host/sysop/console_server.h"
#include "platform/host/sysop/node_state.h"
#include "platform/host/sysop/wfc.h"
#include "platform/host/cp437_utf8.h"
#include "platform/host/hangup.h"
#include "platform/host/host_wiring.h"
#include "platform/host/lines.h"
#include "platform/host/page_hook.h"
#include "platform/host/shell.h"
#include "platform/host/sound.h"
#include "platform/host/terminal.h"

extern char** environ;

namespace {

// How long the door, its call over, waits for the call log's last rows.
constexpr std::chrono::milliseconds CALL_LOG_FINISH{3000};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "attach") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: sumbrel attach PATH\n");
            return 2;
        }
        return host::run_attach(argv[2]);
    }
    // The web server is a program of its own (sumbrel-web, web/web.h), so
    // that a door maps none of its TLS, hashing and HTTP code.
    if (argc >= 2 && std::strcmp(argv[1], "web") == 0) {
        std::string error;
        host::exec_companion("sumbrel-web", std::vector<std::string>(argv + 2, argv + argc), &error);
        std::fprintf(stderr, "sumbrel web: %s\n", error.c_str());
        return 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "wfc") == 0) return host::run_wfc(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "log") == 0)
        return host::call_log_tool(std::vector<std::string>(argv + 2, argv + argc));
    host::install_door_hangups();
    host::LocalTime now = host::local_time_now();
    emu::PcOptions options = host::door_pc_options(now, std::getenv("SUMBREL_TIME"));

    // The console socket before the lines, so that a refused one is told at
    // once, not after a tcp-listen line's caller came. A refused console
    // does not stop the door: the caller still gets it, only unseen.
    host::ConsoleServer console;
    const char* console_path = std::getenv("SUMBREL_CONSOLE");
    bool console_wanted = console_path != nullptr && *console_path != '\0';
    if (console_wanted) {
        std::string error;
        struct stat st;
        if (!console.open(console_path, &error))
            std::fprintf(stderr, "sumbrel: %s\n", error.c_str());
        else if (::lstat(console_path, &st) == 0)
            host::hangup_set_socket(console_path, st.st_dev, st.st_ino);
    }

    // The call's line first: a tcp-listen line waits here for its caller,
    // while the sysop's terminal is still as the shell left it. Only the
    // port the drop file names is opened (or the handle a DOOR32.SYS hands
    // over): a door never opens, re-programs or holds another port's
    // device, which may be another node's modem. The PC has that port's
    // card alone, where the configuration puts it.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    const host::CallPort call = host::find_call_port(argc, argv, environment);

    // What SUMBREL_COMn names for the call's port (null: nothing, or no port).
    const char* call_setting =
        call.com >= 0 ? std::getenv(("SUMBREL_COM" + std::to_string(call.com + 1)).c_str()) : nullptr;
    // A sysop who names stdio as any port's line says that standard input
    // and output carry a call: they are never the sysop's console, whatever
    // the drop file says (a local one too). The board's pseudo-terminal,
    // taken for the sysop's, would show the caller the sysop's screen and
    // give the caller the sysop's keys (F5, a shell on this machine). Any
    // port, not only the call's: a door is safer headless than that.
    bool stdio_carries_call = false;
    for (int n = 1; n <= 4; ++n)
        if (host::names_stdio(std::getenv(("SUMBREL_COM" + std::to_string(n)).c_str()))) stdio_carries_call = true;

    // Reports of the door's own, one line each: on standard error, unless
    // that is the caller's own line (a board that runs the door in a
    // pseudo-terminal), when they go to the system log instead. They wait
    // for the door's end when standard error is the sysop's terminal,
    // below the last screen, which a line written now would tear.
    const bool stderr_is_line = stdio_carries_call && host::same_as_stdio(STDERR_FILENO);
    const bool reports_wait = !stderr_is_line && ::isatty(STDERR_FILENO) == 1;
    auto tell = [stderr_is_line](const std::string& r) {
        if (stderr_is_line)
            ::syslog(LOG_WARNING, "%s", r.c_str());
        else
            std::fprintf(stderr, "sumbrel: %s\n", r.c_str());
    };

    // The call log, as early: a log that cannot be opened is told at once,
    // and the call goes on as without one. What its writer has to report
    // later is one line, written as the hook's reports are (below).
    std::mutex log_report_mutex;
    std::string log_report;
    // Its library, and SQLite with it, is loaded only here.
    std::unique_ptr<host::CallLogWriter> call_log;
    if (const char* path = std::getenv("SUMBREL_LOG"); path != nullptr && *path != '\0') {
        std::string error;
        call_log = host::open_call_log_writer(
            path,
            [&](const std::string& r) {
                if (!reports_wait) {
                    tell(r);
                    return;
                }
                std::lock_guard<std::mutex> lock(log_report_mutex);
                log_report = r;
            },
            &error);
        if (!call_log) tell(error);
    }

    std::unique_ptr<host::HostLine> line;

    // What the node is doing, for the consoles: the door's records as the
    // status line has them, and the line of the port the drop file names.
    // The caller's name is made UTF-8 again only when the door's record of
    // it has changed.
    std::string name_seen, name_text;
    host::NodeTracker node([&] {
        host::NodeTracker::DoorFacts f;
        f.node = ctx.node_number;
        if (name_seen != ctx.user_name) {
            name_seen = ctx.user_name;
            name_text = host::plain_text(ctx.user_name);
        }
        f.caller = name_text;
        f.level = ctx.security_level;
        f.time_limit = ctx.time_limit;
        f.time_credit = ctx.time_credit;
        const host::HostLine* l = ctx.port_index == call.com ? line.get() : nullptr;
        if (ctx.local_mode) {
            f.line = "local";
        } else if (l != nullptr) {
            f.line = l->kind_name();
            f.peer = l->peer_address();
        }
        return f;
    });
    node.add_watcher([&console](const host::NodeTracker& t, host::NodeTracker::Event e) {
        if (e == host::NodeTracker::Event::Changed) console.set_node_state(t.state());
    });
    if (call_log) call_log->watch(node);
    // A tcp-listen line's wait for its caller serves the consoles: they see
    // the node waiting and a blank screen.
    auto wait_for_caller = [&console, &node, &call](int listener) {
        node.set_line("tcp-listen", "");
        node.waiting(call.node);
        return console.wait_serving(listener);
    };
    std::vector<std::string> failures;
    line = host::open_call_line(call, call_setting, options, wait_for_caller, &failures);

    host::Terminal terminal;
    host::Terminal::Options terminal_options;
    terminal_options.stdio_is_line = stdio_carries_call;
    // A door given a console socket is headless when it has no terminal,
    // even if the socket was refused: its standard output may be the
    // caller's line.
    terminal_options.no_plain_output = console_wanted;
    terminal_options.leave_hangup_signals = true;
    terminal.open(terminal_options);
    std::unique_ptr<host::Sound> sound = host::open_sound([&terminal, &console] {
        terminal.bell();
        console.bell();
    });
    host::HostWiring wiring(&terminal, sound.get());
    // Every line attached, a DOOR32.SYS call's too, feeds the door's ring
    // no faster than it has room.
    wiring.set_receive_room(host::door_ring_room);
    if (console.is_open()) wiring.set_console_server(&console);
    int log = -1;
    if (const char* path = std::getenv("SUMBREL_CONSOLE_LOG"); path != nullptr && *path != '\0') {
        log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        wiring.set_console_log(log);
    }

    // The door's own one-line reports on its standard error (a path cut to
    // the DOS build's length, where this build has none): told as the
    // others are, at once or at the door's end below its last screen.
    wiring.set_standard_error([&](const std::string& r) {
        if (reports_wait)
            failures.push_back(r);
        else
            tell(r);
    });
    // The door's records are read for the node's state only while someone
    // listens: a console socket (a console may attach at any time) or the
    // call log. A door with neither does none of that work at its ticks.
    if (console.is_open() || call_log) wiring.set_node_tracker(&node);
    // The hook's reports, one line each, told as the door's others are:
    // at once when standard error is not the sysop's terminal (a board's
    // daemon keeps it as its log), else kept for the door's end.
    constexpr size_t KEPT_REPORTS = 20;
    std::vector<std::string> hook_reports;
    std::unique_ptr<host::PageHook> page_hook;
    if (const char* hook = std::getenv("SUMBREL_PAGE_HOOK"); hook != nullptr && *hook != '\0') {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        page_hook = std::make_unique<host::PageHook>(hook, env, [&](const std::string& r) {
            if (!reports_wait)
                tell(r);
            else if (hook_reports.size() < KEPT_REPORTS)
                hook_reports.push_back(r);
        });
        wiring.set_page_hook(page_hook.get());
    }

    host::DoorRun run;
    run.options = options;
    run.now = now;
    for (char** e = environ; *e != nullptr; ++e) run.environment.push_back(*e);
    run.default_comspec = host::shell_program(nullptr, std::getenv("SHELL"));
    run.line = line.get();
    run.com = call.com;
    run.failures = &failures;
    run.args.assign(argv + 1, argv + argc);
    run.page_hook = page_hook.get();
    run.starts = [&node] { node.call_starts(); };
    run.ended = [&node](int status) { node.ended(status); };
    int code = host::run_door(wiring, run);
    // The line goes after the machine whose UART held it: it writes out what
    // the door sent last.
    line.reset();
    // The call's last rows, once the caller's line is closed: a busy log
    // is waited on for a while, then what is left is reported.
    if (call_log) call_log->finish(CALL_LOG_FINISH);
    // The exit code as the board sees it (-99 as 157), and what it means.
    int status = code & 0xFF;
    const char* how = status == 0 ? " (a normal end)"
                      : status == 157 ? " (the caller hung up or was refused)"
                      : status == 1 ? " (a start-up failure)"
                                    : "";
    console.end("sumbrel: the door has ended with exit code " + std::to_string(status) + how + ".");
    terminal.restore();
    // And once more below the last screen, where it stays after the door.
    for (const std::string& f : failures) tell(f);
    for (const std::string& r : hook_reports) tell(r);
    if (!log_report.empty()) tell(log_report);
    if (log >= 0) ::close(log);
    return code;
}

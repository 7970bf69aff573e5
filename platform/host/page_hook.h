// The sysop's page hook: SUMBREL_PAGE_HOOK=COMMAND runs COMMAND through
// /bin/sh -c at each page's start and once more at its end, so a sysop who
// is not at the board's screen hears that a caller wants them (a desktop
// notification, a push message) and can keep a list of the pages missed.
//
// The facts are in the hook's environment only, never in the command text
// (the caller's name and topic are typed by the caller):
//   SUMBREL_EVENT     page, or page-end
//   SUMBREL_OUTCOME   at page-end: answered (the sysop's Ctrl-F10), aborted
//                     (Ctrl-K), unanswered (the page ran out) or hangup (the
//                     call ended during the page); unset at page
//   SUMBREL_NODE      the node number
//   SUMBREL_CALLER    the caller's name (CP437 shown as UTF-8)
//   SUMBREL_TOPIC     the caller's topic when one was asked, else empty
//   SUMBREL_CONSOLE   the sysop console's path, when the door serves one
// Control characters in a name or topic become blanks.
//
// The door never waits for the hook. It runs in its own process group, with
// standard input and output /dev/null (the caller's line and the door's
// standard output, which some boards join to the caller's line, never see
// its output, and a hook that writes a flood of it costs nothing), and with
// none of the door's descriptors: everything from 3 up is closed in the
// child, so the caller's socket cannot leak into it. Signals the door
// ignores are back at their defaults in the hook. Hooks that ended are
// reaped at the wiring's looks (never waitpid(-1): the sysop's shell reaps
// its own).
//
// Trouble is reported in one line through `log` and otherwise ignored: the
// hook could not start, exited with a status other than 0 (127: the shell
// found no such command), was ended by a signal, or ran longer than the
// time limit (its whole process group is then killed). At most MAX_RUNNING
// hooks run at once: a caller paging again and again against a hook that
// hangs cannot pile up processes.
//
// The limit holds after the door too. The hook's shell runs under
// coreutils' timeout (`timeout --signal=KILL LIMIT /bin/sh -c COMMAND`),
// which leads the hook's process group and kills the whole group at the
// limit; the door reaps it while it runs and never waits for it at its
// end. A hook still running when the door ends is left to finish within
// its limit: a push message in flight, or the page-end of a call that
// ended during its page, is not cut off by the door's end. timeout holds
// none of the door's descriptors (standard input, output and error are
// /dev/null), so a board waiting for the door's pipes to close is not held
// up, and a hook stopped after the door's end is reported nowhere. Where
// timeout is missing, the hook's shell is started directly and the door
// alone stops it, while it runs.
//
// Starting, watching and stopping the process is the system's part
// (hook_process.h); what is said above of /bin/sh, process groups, signals
// and timeout is POSIX's (posix/hook_process.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

struct HookState;

class PageHook {
public:
    static constexpr int MAX_RUNNING = 4;
    static constexpr int64_t DEFAULT_LIMIT_NS = 60LL * 1000000000LL;

    // The facts of one page, as the hook's environment gives them.
    struct Facts {
        std::string node;
        std::string caller;
        std::string topic;
    };

    // `command` as the sysop wrote it; `environment` the door's own
    // ("NAME=VALUE"), handed on to the hook; `log` hears each report.
    PageHook(std::string command, std::vector<std::string> environment, std::function<void(const std::string&)> log,
             int64_t limit_ns = DEFAULT_LIMIT_NS);
    ~PageHook();
    PageHook(const PageHook&) = delete;
    PageHook& operator=(const PageHook&) = delete;

    // A page of the door (dos.h's PAGE_* events), with the topic; the node
    // and the caller's name come from the door's context record.
    void notice(uint8_t event, const char* topic);

    // The same with the facts given, for a page start; page_end with its
    // outcome word. A page-end without a page in progress is ignored.
    void page_start(const Facts& facts);
    void page_end(const char* outcome);
    bool in_page() const { return in_page_; }

    // Reap the hooks that ended, stop those over the time limit. Cheap when
    // none runs. The wiring calls it at its looks at the outside world (at
    // least once a BIOS tick).
    void service();
    int running() const { return static_cast<int>(runs_.size()); }

    // The door ends: a page in progress ends with "hangup". What still runs
    // is left to finish.
    void door_ended();

    // The process id of each hook still running (for tests).
    std::vector<int64_t> pids() const;

private:
    struct Run {
        int64_t pid = 0;  // the system's id (hook_process.h)
        std::string event;
        int64_t started_ns = 0;
        bool stopped = false;  // killed over the time limit (and reported)
        bool supervised = false;  // pid is timeout's, which leads the group
    };
    std::string stopped_text(const Run& r) const;

    void spawn(const std::string& event, const char* outcome);
    void report_end(const Run& r, const HookState& end);

    std::string command_;
    std::vector<std::string> environment_;
    std::function<void(const std::string&)> log_;
    int64_t limit_ns_;
    bool in_page_ = false;
    Facts facts_;
    std::vector<Run> runs_;
};

}  // namespace host

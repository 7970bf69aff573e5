// The sysop's page hook (see page_hook.h).
#include "platform/host/page_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "door/door.h"
#include "platform/host/cp437_utf8.h"

namespace host {

namespace {

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where coreutils' timeout is, or empty.
std::string supervisor_program() {
    for (const char* p : {"/usr/bin/timeout", "/bin/timeout"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// A limit in timeout's form: seconds, with the milliseconds when there are any.
std::string limit_text(int64_t ns) {
    int64_t ms = ns / 1000000;
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        text += "." + frac;
    }
    return text;
}

bool is_hook_variable(const std::string& e) {
    static const char* const names[] = {"SUMBREL_EVENT=", "SUMBREL_OUTCOME=", "SUMBREL_NODE=", "SUMBREL_CALLER=",
                                        "SUMBREL_TOPIC="};
    for (const char* n : names)
        if (e.compare(0, std::strlen(n), n) == 0) return true;
    return false;
}

}  // namespace

PageHook::PageHook(std::string command, std::vector<std::string> environment,
                   std::function<void(const std::string&)> log, int64_t limit_ns)
    : command_(std::move(command)), environment_(std::move(environment)), log_(std::move(log)), limit_ns_(limit_ns) {
    // The door's own values of these never reach the hook as if they were
    // the page's.
    std::erase_if(environment_, is_hook_variable);
}

PageHook::~PageHook() = default;

void PageHook::notice(uint8_t event, const char* topic) {
    switch (event) {
    case PAGE_STARTS:
        page_start({std::to_string(ctx.node_number), plain_text(ctx.user_name), plain_text(topic)});
        break;
    case PAGE_ANSWERED: page_end("answered"); break;
    case PAGE_ABORTED: page_end("aborted"); break;
    case PAGE_UNANSWERED: page_end("unanswered"); break;
    default: break;
    }
}

void PageHook::page_start(const Facts& facts) {
    facts_ = facts;
    in_page_ = true;
    spawn("page", nullptr);
}

void PageHook::page_end(const char* outcome) {
    if (!in_page_) return;
    in_page_ = false;
    spawn("page-end", outcome);
}

void PageHook::door_ended() {
    page_end("hangup");
    service();
}

void PageHook::spawn(const std::string& event, const char* outcome) {
    service();
    if (running() >= MAX_RUNNING) {
        log_("page hook not run at " + event + ": " + std::to_string(running()) + " hooks still running");
        return;
    }
    std::vector<std::string> env = environment_;
    env.push_back("SUMBREL_EVENT=" + event);
    if (outcome != nullptr) env.push_back(std::string("SUMBREL_OUTCOME=") + outcome);
    env.push_back("SUMBREL_NODE=" + facts_.node);
    env.push_back("SUMBREL_CALLER=" + facts_.caller);
    env.push_back("SUMBREL_TOPIC=" + facts_.topic);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The hook runs under coreutils' timeout, which stops its process group
    // at the limit whether or not the door still runs: the door leaves it
    // behind when it ends, so a hook that hangs never outlives its limit.
    // Without timeout the door alone stops it, while it runs.
    std::string supervisor = supervisor_program(), kill_signal = "--signal=KILL", limit = limit_text(limit_ns_);
    std::string sh = "/bin/sh", dash_c = "-c", end_of_options = "--";
    std::vector<char*> argv;
    if (!supervisor.empty() && limit_ns_ > 0) {
        argv = {supervisor.data(), kill_signal.data(), end_of_options.data(), limit.data()};
    }
    const char* program = argv.empty() ? sh.c_str() : supervisor.c_str();
    bool supervised = !argv.empty();
    argv.insert(argv.end(), {sh.data(), dash_c.data(), command_.data(), nullptr});

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its output goes nowhere: not to the caller, not to the door's
    // standard output (which some boards join to the caller's line), and
    // not into a pipe of the door's, which would break under a hook that
    // writes after the door has ended. So a hook that floods costs nothing.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Every other descriptor of the door stays out of the hook, whether or
    // not it was opened close-on-exec (a board's socket handed over is not).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, program, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        log_("page hook could not start at " + event + ": " + program + ": " + std::strerror(err));
        return;
    }
    // The hook's own group, set here too: where posix_spawn forks rather
    // than vforks (qemu-user does), the door may reach a kill of the group
    // before the child has made it, and the kill would miss. Once the child
    // has set it and run exec, this fails (EACCES) and changes nothing.
    ::setpgid(pid, pid);
    Run r;
    r.pid = pid;
    r.event = event;
    r.started_ns = monotonic_ns();
    r.supervised = supervised;
    runs_.push_back(r);
}

std::string PageHook::stopped_text(const Run& r) const {
    return "page hook at " + r.event + " still running after " + std::to_string(limit_ns_ / 1000000000LL) +
           " s: stopped";
}

void PageHook::report_end(const Run& r, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        int code = WEXITSTATUS(status);
        // The shell's own codes for a command it could not run.
        const char* why = code == 127 ? " (command not found)" : code == 126 ? " (not executable)" : "";
        log_("page hook at " + r.event + " exited with " + std::to_string(code) + why);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && r.supervised && !r.stopped &&
               monotonic_ns() - r.started_ns >= limit_ns_) {
        // timeout's SIGKILL to its group ends timeout too: the hook was
        // stopped at its limit (timeout passes on any other signal the
        // hook's shell died of as its own).
        log_(stopped_text(r));
    } else if (WIFSIGNALED(status) && !r.stopped) {
        log_("page hook at " + r.event + " ended by signal " + std::to_string(WTERMSIG(status)));
    }
}

void PageHook::service() {
    if (runs_.empty()) return;
    int64_t now = monotonic_ns();
    for (size_t i = 0; i < runs_.size();) {
        Run& r = runs_[i];
        if (!r.stopped && now - r.started_ns > limit_ns_) {
            r.stopped = true;
            log_(stopped_text(r));
            // Its process group: the shell and whatever it started.
            ::kill(-r.pid, SIGKILL);
        }
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(r.pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            ++i;
            continue;
        }
        if (got == r.pid) report_end(r, status);
        runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::vector<pid_t> PageHook::pids() const {
    std::vector<pid_t> out;
    for (const Run& r : runs_) out.push_back(r.pid);
    return out;
}

}  // namespace host

// The page hook's process on POSIX (see hook_process.h): /bin/sh -c under
// coreutils' timeout, started with posix_spawn.
#include "platform/host/hook_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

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

}  // namespace

HookId start_hook(const std::string& command, const std::vector<std::string>& environment, int64_t limit_ns,
                  bool* outlives_door, std::string* why) {
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The hook runs under coreutils' timeout, which stops its process group
    // at the limit whether or not the door still runs: the door leaves it
    // behind when it ends, so a hook that hangs never outlives its limit.
    // Without timeout the door alone stops it, while it runs.
    std::string supervisor = supervisor_program(), kill_signal = "--signal=KILL", limit = limit_text(limit_ns);
    std::string sh = "/bin/sh", dash_c = "-c", end_of_options = "--", text = command;
    std::vector<char*> argv;
    if (!supervisor.empty() && limit_ns > 0) {
        argv = {supervisor.data(), kill_signal.data(), end_of_options.data(), limit.data()};
    }
    const char* program = argv.empty() ? sh.c_str() : supervisor.c_str();
    *outlives_door = !argv.empty();
    argv.insert(argv.end(), {sh.data(), dash_c.data(), text.data(), nullptr});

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
        *why = std::string(program) + ": " + std::strerror(err);
        return -1;
    }
    // The hook's own group, set here too: where posix_spawn forks rather
    // than vforks (qemu-user does), the door may reach a kill of the group
    // before the child has made it, and the kill would miss. Once the child
    // has set it and run exec, this fails (EACCES) and changes nothing.
    ::setpgid(pid, pid);
    return pid;
}

HookState hook_state(HookId id) {
    pid_t pid = static_cast<pid_t>(id);
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    HookState s;
    if (got == 0) return s;
    if (got != pid) {
        s.how = HookState::How::Gone;
    } else if (WIFEXITED(status)) {
        s.how = HookState::How::Exited;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.how = WTERMSIG(status) == SIGKILL ? HookState::How::Killed : HookState::How::Signaled;
        s.code = WTERMSIG(status);
    } else {
        s.how = HookState::How::Gone;
    }
    return s;
}

void stop_hook(HookId id) { ::kill(-static_cast<pid_t>(id), SIGKILL); }

const char* hook_exit_note(int code) {
    return code == 127 ? " (command not found)" : code == 126 ? " (not executable)" : "";
}

}  // namespace host

// The sysop's page hook as the door's wiring runs it: what it is told, what
// is reported when it fails, and the bounds on hooks that hang. Each wait is
// on the hook's process itself (a pidfd, which does not reap it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "door/door.h"
#include "platform/dos.h"
#include "platform/host/page_hook.h"

namespace {

namespace fs = std::filesystem;
using host::PageHook;

// Until every hook that runs has ended (or 10 s), then one more service.
void wait_hooks(PageHook& hook) {
    for (pid_t pid : hook.pids()) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;  // already gone
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1) << "hook " << pid << " did not end";
        ::close(fd);
    }
    hook.service();
}

struct Reports {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

TEST(PageHook, ReportsWhatWentWrongInOneLineEach) {
    struct {
        const char* command;
        std::vector<std::string> want;
    } cases[] = {
        {"true", {}},
        {"head -c 1048576 /dev/zero", {}},  // a flood goes to /dev/null
        {"exit 3", {"page hook at page exited with 3", "page hook at page-end exited with 3"}},
        {"/no/such/hook", {"page hook at page exited with 127 (command not found)",
                           "page hook at page-end exited with 127 (command not found)"}},
        {"kill -TERM $$", {"page hook at page ended by signal 15", "page hook at page-end ended by signal 15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reports r;
        PageHook hook(c.command, {}, r.sink());
        hook.page_start({"1", "JOHN", ""});
        wait_hooks(hook);
        hook.page_end("aborted");
        wait_hooks(hook);
        EXPECT_EQ(hook.running(), 0);
        EXPECT_EQ(r.lines, c.want);
    }
}

TEST(PageHook, AHookOverItsTimeIsStopped) {
    Reports r;
    // No time at all: the first look after the start stops it.
    PageHook hook("exec sleep 30", {}, r.sink(), 0);
    hook.page_start({"1", "JOHN", ""});
    ASSERT_EQ(hook.running(), 1);
    hook.service();
    wait_hooks(hook);
    EXPECT_EQ(hook.running(), 0);
    // Stopped is reported once; its SIGKILL is not reported again.
    EXPECT_EQ(r.lines, std::vector<std::string>{"page hook at page still running after 0 s: stopped"});
}

// The processes of a process group that have not ended (zombies have).
std::vector<pid_t> live_in_group(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long ppid = 0, group = 0;
        fields >> state >> ppid >> group;
        if (group == pgid && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The door ends while its hook hangs: nobody services the hook any more, yet
// its whole group is stopped at the limit, and a hook that ends in time is
// left alone. That one ends when the test lets it (a line through a FIFO),
// well inside a limit it cannot reach, so a slow machine changes nothing.
TEST(PageHook, TheLimitHoldsAfterTheDoorHasEnded) {
    fs::path dir = fs::temp_directory_path() / ("sumbrel-hook-limit-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string fifo = (dir / "go").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Held open for reading and writing, so neither end's open waits and the
    // line stays in the FIFO until the hook reads it.
    const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(go, 0) << std::strerror(errno);
    struct {
        std::string command;
        int64_t limit_ns;
        bool stopped;
    } cases[] = {{"sleep 600 & exec sleep 600", 1500 * 1000000LL, true},
                 {"read line < " + fifo, 600 * 1000000000LL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reports r;
        pid_t leader = 0;
        int pidfd = -1;
        {
            PageHook hook(c.command, {}, r.sink(), c.limit_ns);
            hook.page_start({"1", "JOHN", ""});
            ASSERT_EQ(hook.running(), 1);
            leader = hook.pids()[0];
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, leader, 0));
            ASSERT_GE(pidfd, 0);
            hook.door_ended();
        }  // the door is gone: no more service()
        EXPECT_FALSE(live_in_group(leader).empty()) << "the door's end stopped its hook";
        if (!c.stopped) {  // a line each for the page's hook and the page-end's
            ASSERT_EQ(::write(go, "\n\n", 2), 2);
        }
        pollfd p = {pidfd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the hook's supervisor did not end";
        ::close(pidfd);
        int status = 0;
        ASSERT_EQ(::waitpid(leader, &status, 0), leader);
        if (c.stopped) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // The group's kill reaches every process at once; none is left.
        EXPECT_EQ(live_in_group(leader), std::vector<pid_t>{});
        EXPECT_TRUE(r.lines.empty());
    }
    ::close(go);
    fs::remove_all(dir);
}

TEST(PageHook, HooksThatHangCannotPileUp) {
    Reports r;
    PageHook hook("exec sleep 30", {}, r.sink());
    for (int i = 0; i < PageHook::MAX_RUNNING / 2; ++i) {
        hook.page_start({"1", "JOHN", ""});
        hook.page_end("aborted");
    }
    EXPECT_EQ(hook.running(), PageHook::MAX_RUNNING);
    hook.page_start({"1", "JOHN", ""});
    EXPECT_EQ(hook.running(), PageHook::MAX_RUNNING);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "page hook not run at page: 4 hooks still running");
    for (pid_t pid : hook.pids()) ::kill(-pid, SIGKILL);
    wait_hooks(hook);
    EXPECT_EQ(hook.running(), 0);
}

// The facts as the door's record holds them, through the page's moments.
TEST(PageHook, TheEnvironmentCarriesThePagesFactsOnly) {
    fs::path dir = fs::temp_directory_path() / ("sumbrel-hook-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string out = (dir / "env.").string();
    Reports r;
    // The door's own environment holds stale values: the hook never sees them.
    PageHook hook("env | grep ^SUMBREL_ | LC_ALL=C sort > " + out + "$SUMBREL_EVENT",
                  {"PATH=/usr/bin:/bin", "SUMBREL_OUTCOME=stale", "SUMBREL_CALLER=stale", "SUMBREL_CONSOLE=/run/c.sock"},
                  r.sink());
    std::memset(&ctx, 0, sizeof ctx);
    ctx.node_number = 7;
    std::strcpy(ctx.user_name, "J\x81RGEN M\x9a" "LLER");  // CP437 umlauts
    hook.page_end("aborted");  // no page yet: nothing runs
    EXPECT_EQ(hook.running(), 0);
    hook.notice(PAGE_STARTS, "help\x1b[2J me");
    wait_hooks(hook);
    hook.notice(PAGE_UNANSWERED, "");
    wait_hooks(hook);
    hook.notice(PAGE_ABORTED, "");  // the page has ended already
    EXPECT_EQ(hook.running(), 0);
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(read(out + "page"),
              "SUMBREL_CALLER=J\u00fcRGEN M\u00dcLLER\nSUMBREL_CONSOLE=/run/c.sock\nSUMBREL_EVENT=page\n"
              "SUMBREL_NODE=7\nSUMBREL_TOPIC=help [2J me\n");
    EXPECT_EQ(read(out + "page-end"),
              "SUMBREL_CALLER=J\u00fcRGEN M\u00dcLLER\nSUMBREL_CONSOLE=/run/c.sock\nSUMBREL_EVENT=page-end\n"
              "SUMBREL_NODE=7\nSUMBREL_OUTCOME=unanswered\nSUMBREL_TOPIC=help [2J me\n");
    EXPECT_TRUE(r.lines.empty());
    fs::remove_all(dir);
}

}  // namespace

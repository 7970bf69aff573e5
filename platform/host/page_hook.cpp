// The sysop's page hook (see page_hook.h).
#include "platform/host/page_hook.h"

#include <cstring>

#include "door/door.h"
#include "platform/host/cp437_utf8.h"
#include "platform/host/hook_process.h"
#include "platform/host/system.h"

namespace host {

namespace {

// Turns the door's page events into runs of the sysop's command. The page methods keep at most one
// page in progress and go through spawn, which builds an environment, starts a process and records
// it in runs_. service shortens that list again: it stops late hooks, drops ended ones and has
// their end logged. It must be called repeatedly, since nothing here waits for a process.
bool is_hook_variable(const std::string& e) {
    static const char* const names[] = {"SUMBREL_EVENT=", "SUMBREL_OUTCOME=", "SUMBREL_NODE=", "SUMBREL_CALLER=",
                                        "SUMBREL_TOPIC="};
    // Each name includes its equals sign, so only the exact variable matches: SUMBREL_NODE=3 is
    // removed, SUMBREL_NODES=3 would stay.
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
    // Stays set even if spawn starts nothing, so the page's end still tries its own hook.
    in_page_ = true;
    spawn("page", nullptr);
}

void PageHook::page_end(const char* outcome) {
    if (!in_page_) return;
    // Cleared before the spawn, so a page ends once: door_ended after an answered page starts no
    // second hook.
    in_page_ = false;
    spawn("page-end", outcome);
}

void PageHook::door_ended() {
    page_end("hangup");
    // page_end returns early when no page is in progress, so this call makes sure of a last look
    // at the hooks.
    service();
}

void PageHook::spawn(const std::string& event, const char* outcome) {
    // Ended hooks leave the list before the count is checked: with four listed and one finished,
    // the new one may start.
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
    bool supervised = false;
    std::string why;
    HookId id = start_hook(command_, env, limit_ns_, &supervised, &why);
    if (id < 0) {
        log_("page hook could not start at " + event + ": " + why);
        return;
    }
    Run r;
    r.pid = id;
    r.event = event;
    r.started_ns = monotonic_ns();
    r.supervised = supervised;
    runs_.push_back(r);
}

std::string PageHook::stopped_text(const Run& r) const {
    // Integer division drops fractions: a limit of 1500000000 ns reads as 1 s.
    return "page hook at " + r.event + " still running after " + std::to_string(limit_ns_ / 1000000000LL) +
           " s: stopped";
}

void PageHook::report_end(const Run& r, const HookState& end) {
    using How = HookState::How;
    if (end.how == How::Exited && end.code != 0) {
        int code = end.code;
        // The shell's own codes for a command it could not run.
        const char* why = hook_exit_note(code);
        log_("page hook at " + r.event + " exited with " + std::to_string(code) + why);
    } else if (end.how == How::Killed && r.supervised && !r.stopped && monotonic_ns() - r.started_ns >= limit_ns_) {
        // timeout's SIGKILL to its group ends timeout too: the hook was
        // stopped at its limit (timeout passes on any other signal the
        // hook's shell died of as its own).
        log_(stopped_text(r));
    } else if ((end.how == How::Killed || end.how == How::Signaled) && !r.stopped) {
        log_("page hook at " + r.event + " ended by signal " + std::to_string(end.code));
    }
}

void PageHook::service() {
    if (runs_.empty()) return;
    int64_t now = monotonic_ns();
    // Advances only past a hook that still runs. Erasing entry 1 of three moves entry 2 into its
    // place, so the same index is looked at again.
    for (size_t i = 0; i < runs_.size();) {
        Run& r = runs_[i];
        if (!r.stopped && now - r.started_ns > limit_ns_) {
            // Keeps later looks, and report_end, from reporting this hook twice. It still counts
            // as running until its end is seen.
            r.stopped = true;
            log_(stopped_text(r));
            // Its process group: the shell and whatever it started.
            stop_hook(r.pid);
        }
        HookState end = hook_state(r.pid);
        if (end.how == HookState::How::Running) {
            ++i;
            continue;
        }
        // Must come before the erase, which invalidates r.
        if (end.how != HookState::How::Gone) report_end(r, end);
        runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::vector<int64_t> PageHook::pids() const {
    std::vector<int64_t> out;
    for (const Run& r : runs_) out.push_back(r.pid);
    return out;
}

}  // namespace host

// The node's state from the door's notices and records.
#include "platform/host/sysop/node_state.h"

#include <ctime>

#include "platform/dos.h"
#include "platform/host/cp437_utf8.h"

namespace host {

// Turns what a door reports into one NodeState plus lists of the call's pages and chats, and tells
// watchers as they change. The owner's calls and the door's notices set the activity, while
// refresh() pulls caller, level, minutes and line from the facts callback once call_starts() has
// run. State is written before tell(), because watchers run at once and read it through the
// tracker. ended() closes whatever is still open, then settles the end reason.
NodeTracker::NodeTracker(std::function<DoorFacts()> facts, std::function<int64_t()> clock)
    : facts_(std::move(facts)), clock_(std::move(clock)) {
    state_.started = now();
    state_.since = state_.started;
}

int64_t NodeTracker::now() const { return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr)); }

// Watchers run synchronously, in the order they were added. One must not add another from inside
// its callback, as that could reallocate the vector being walked.
void NodeTracker::tell(Event e) {
    for (const Watcher& w : watchers_) w(*this, e);
}

void NodeTracker::set_line(const std::string& kind, const std::string& peer) {
    state_.line = kind;
    state_.peer = peer;
    tell(Event::Changed);
}

void NodeTracker::waiting() {
    state_.activity = NodeActivity::Waiting;
    state_.since = now();
    tell(Event::Changed);
}

void NodeTracker::call_starts() {
    // Set before refresh(), which returns at once without it.
    call_started_ = true;
    // The count restarts here, so time spent waiting for a caller is not taken from the minutes
    // left.
    state_.started = now();
    state_.since = state_.started;
    state_.activity = NodeActivity::Menu;
    refresh();
    tell(Event::Changed);
}

void NodeTracker::set_activity(NodeActivity a) {
    state_.activity = a;
    state_.since = now();
    if (a != NodeActivity::Paging) {
        state_.topic.clear();
        state_.page_ends = 0;
    }
}

void NodeTracker::end_page(const char* outcome) {
    // Lets ended() and a new page call this whether or not a page is ringing.
    if (!page_open_) return;
    page_open_ = false;
    Page& p = pages_.back();
    p.outcome = outcome;
    state_.last_page = p.outcome;
    // A page started at 1000 and answered at 1012 gets 12; other outcomes keep the -1 it was
    // pushed with.
    if (p.outcome == "answered") p.answered_after = static_cast<int>(now() - p.started);
    tell(Event::PageEnded);
}

void NodeTracker::end_chat() {
    if (!chat_open_) return;
    chat_open_ = false;
    Chat& c = chats_.back();
    c.seconds = static_cast<int>(now() - c.started);
    // The credit is a running total for the call, so the chat's share is the difference: 5 at its
    // start and 9 now gives 4.
    c.minutes_credited = facts_().time_credit - chat_credit_at_start_;
    tell(Event::ChatEnded);
}

void NodeTracker::notice(uint8_t event, const char* text) {
    switch (event) {
    case PAGE_STARTS:
        end_page("hangup");  // never two at once; kept safe all the same
        pages_.push_back({now(), plain_text(text), "", -1});
        page_open_ = true;
        set_activity(NodeActivity::Paging);
        state_.topic = pages_.back().topic;
        state_.page_ends = pages_.back().started + PAGE_SECONDS;
        break;
    case PAGE_ANSWERED: end_page("answered"); break;  // the chat follows at once
    case PAGE_ABORTED:
        // The outcome is stored before the activity leaves Paging, so a watcher that sees the page
        // gone already finds last_page filled in.
        end_page("aborted");
        set_activity(NodeActivity::Menu);
        break;
    case PAGE_UNANSWERED:
        end_page("unanswered");
        set_activity(NodeActivity::Menu);
        break;
    case CHAT_STARTS:
        chats_.push_back({now(), 0, 0});
        chat_open_ = true;
        chat_credit_at_start_ = facts_().time_credit;
        set_activity(NodeActivity::Chat);
        break;
    case CHAT_ENDS:
        end_chat();
        set_activity(NodeActivity::Menu);
        break;
    // The first reason the door gives is why the call ended: a call that
    // timed out and lost its carrier in the goodbye timed out.
    case CALL_TIME_UP: if (reason_.empty()) reason_ = "time-up"; return;
    // These cases return instead of breaking: the reason stays out of state_ until ended() copies
    // it.
    case CALL_INACTIVE: if (reason_.empty()) reason_ = "inactive"; return;
    case CALL_THROWN_OUT: if (reason_.empty()) reason_ = "thrown-out"; return;
    case CALL_REFUSED: if (reason_.empty()) reason_ = "refused"; return;
    case CALL_CARRIER_LOST: if (reason_.empty()) reason_ = "carrier-lost"; return;
    default: return;
    }
    refresh();
    tell(Event::Changed);
}

void NodeTracker::shell(bool running) {
    if (running) {
        before_shell_ = state_.activity;
        set_activity(NodeActivity::Shell);
    } else {
        set_activity(before_shell_);
    }
    tell(Event::Changed);
}

void NodeTracker::refresh() {
    if (!call_started_) return;
    // With a limit of 60, a credit of 5 and 150 seconds gone, two whole minutes count and 63 are
    // left.
    DoorFacts f = facts_();
    // The door's own count: the minutes it was given and those the chats
    // gave back, less the whole minutes since it started.
    int minutes = f.time_limit + f.time_credit - static_cast<int>((now() - state_.started) / 60);
    if (f.line.empty()) {
        f.line = state_.line;
        f.peer = state_.peer;
    } else if (f.peer.empty() && f.line == state_.line) {
        // A socket has no peer once the caller has hung up: the call's
        // peer stays the one it had.
        f.peer = state_.peer;
    }
    // Watchers hear nothing when a look finds no difference; a minute passing is a difference.
    if (f.node == state_.node && f.caller == state_.caller && f.level == state_.level &&
        minutes == state_.minutes_left && f.line == state_.line && f.peer == state_.peer)
        return;
    state_.node = f.node;
    state_.caller = f.caller;
    state_.level = f.level;
    state_.minutes_left = minutes;
    state_.line = f.line;
    state_.peer = f.peer;
    tell(Event::Changed);
}

void NodeTracker::ended(int exit_code) {
    // A repeated call changes nothing, so the first exit code and reason stand.
    if (state_.activity == NodeActivity::Ended) return;
    refresh();
    end_page("hangup");
    end_chat();
    // Keeps the low byte: -1 becomes 255 and ends as "failed" unless the door gave a reason.
    state_.exit_code = exit_code & 0xFF;
    // The door's own reason outranks the exit code: "time-up" with code 0 stays "time-up".
    if (!reason_.empty())
        state_.end_reason = reason_;
    else if (state_.exit_code == 0)
        state_.end_reason = "normal";
    else if (state_.exit_code == 157)
        state_.end_reason = "carrier-lost";
    else
        state_.end_reason = "failed";
    set_activity(NodeActivity::Ended);
    tell(Event::Changed);
    tell(Event::CallEnded);
}

}  // namespace host

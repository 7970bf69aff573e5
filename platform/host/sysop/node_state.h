// What a node's door is doing, as the Linux wiring learns it: from the
// door's notices (dos.h's door_notice: pages, chats, why the call ends),
// from the shell the wiring runs for F5, and from the door's own records
// (the caller, the level, the minutes left). The console server sends it to
// every console (the 'N' message of console_protocol.h); the call log
// records the call from the same events. Times are Unix seconds of the
// real clock, whatever time of day the door was given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/sysop/console_protocol.h"

namespace host {

class NodeTracker {
public:
    // What the door's records say, read at the wiring's looks.
    struct DoorFacts {
        int node = 0;
        std::string caller;  // UTF-8, as plain_text gives it
        int level = 0;
        int time_limit = 0;   // the caller's minutes at the door's start
        int time_credit = 0;  // minutes the chats have given back so far
        std::string line;     // the line's kind, once the drop file named it
        std::string peer;
    };
    // A page of this call. outcome: answered, aborted, unanswered or
    // hangup; empty while it rings. answered_after: seconds from its start
    // to the sysop's answer, -1 unless answered.
    struct Page {
        int64_t started = 0;
        std::string topic;
        std::string outcome;
        int answered_after = -1;
    };
    struct Chat {
        int64_t started = 0;
        int seconds = 0;
        int minutes_credited = 0;
    };
    enum class Event {
        Changed,     // the state() changed
        PageEnded,   // pages().back() has its outcome
        ChatEnded,   // chats().back() is complete
        CallEnded,   // the door has ended: state() holds the code and reason
    };
    using Watcher = std::function<void(const NodeTracker&, Event)>;

    // The door's records, and the clock (tests give their own).
    explicit NodeTracker(std::function<DoorFacts()> facts, std::function<int64_t()> clock = nullptr);

    void add_watcher(Watcher w) { watchers_.push_back(std::move(w)); }

    // The line the call came on (the kind as console_protocol.h names it,
    // the peer's address or empty), before the door starts.
    void set_line(const std::string& kind, const std::string& peer);
    // A tcp-listen door waits for its caller; call_starts ends the wait.
    void waiting();
    // The door starts on its call.
    void call_starts();
    // A door_notice of the door's.
    void notice(uint8_t event, const char* text);
    // The sysop's shell starts (true) or has ended (false).
    void shell(bool running);
    // Reads the door's records again; watchers hear of a change.
    void refresh();
    // The door has ended with its exit status (0-255). A page still ringing
    // ends with "hangup", a chat still open is closed.
    void ended(int exit_code);

    const NodeState& state() const { return state_; }
    const std::vector<Page>& pages() const { return pages_; }
    const std::vector<Chat>& chats() const { return chats_; }
    bool call_started() const { return call_started_; }

    // How long a page rings with the bell on: 15 tunes of 30 ticks and 15
    // pauses of 18, 720 ticks of 1/18.2 s.
    static constexpr int PAGE_SECONDS = 40;

private:
    void set_activity(NodeActivity a);
    void end_page(const char* outcome);
    void end_chat();
    void tell(Event e);
    int64_t now() const;

    std::function<DoorFacts()> facts_;
    std::function<int64_t()> clock_;
    std::vector<Watcher> watchers_;
    NodeState state_;
    std::vector<Page> pages_;
    std::vector<Chat> chats_;
    bool call_started_ = false;
    bool page_open_ = false;
    bool chat_open_ = false;
    int chat_credit_at_start_ = 0;
    NodeActivity before_shell_ = NodeActivity::Menu;
    std::string reason_;  // why the call ends, once the door has said
};

}  // namespace host

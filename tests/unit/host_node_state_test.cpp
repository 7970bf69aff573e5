// The node's state as the door's notices, the shell and the door's records
// make it, and the console protocol's messages that carry it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/host/sysop/console_protocol.h"
#include "platform/host/sysop/node_state.h"

namespace {

using host::NodeActivity;
using host::NodeTracker;

// Test bench for one tracked call. The tracker asks for the door's facts and the time through
// callbacks that hold `this`, so a test steers it by writing `facts` and `clock`. A copied or
// moved Node would leave those callbacks pointing at the old one. `t` is declared after the fields
// its callbacks use, so it is also destroyed before them.
struct Node {
    int64_t clock = 1000;
    NodeTracker::DoorFacts facts;
    std::vector<NodeTracker::Event> events;
    NodeTracker t{[this] { return facts; }, [this] { return clock; }};
    Node() {
        facts = {3, "Jane Doe", 100, 45, 0, "tcp-listen", "127.0.0.1:5000"};
        // Watches before the call starts, so anything the start reports lands in `events` too; a
        // test that counts events clears the list first.
        t.add_watcher([this](const NodeTracker&, NodeTracker::Event e) { events.push_back(e); });
        t.call_starts();
    }
};

// One step of a call: a notice (or the shell, or the end) at a time.
struct Step {
    // Counted from the start, not from the step before: two steps with the same value happen in
    // the same second.
    int at;          // seconds after the call's start
    int notice;      // a door_notice event, or one of the below
    const char* text;
};
// An end is written as END_0 plus the exit code, so 357 is exit code 157 and END_0 + 1 is exit
// code 1. Door notices have to stay below 100 to be told apart from these.
constexpr int SHELL_ON = 100, SHELL_OFF = 101, END_0 = 200, END_157 = 357;

struct CallCase {
    const char* name;
    std::vector<Step> steps;
    NodeActivity activity;  // at the end
    const char* end_reason;
    std::vector<std::string> page_outcomes;
    // One entry per page: seconds from the page's start to its answer, or -1 if nobody answered.
    std::vector<int> answered_after;
    std::vector<int> chat_seconds;
};

// Sets the clock before handing over each step, as the tracker stamps what it is told with the
// time it reads then.
void play(Node& n, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        n.clock = 1000 + s.at;
        if (s.notice == SHELL_ON || s.notice == SHELL_OFF)
            n.t.shell(s.notice == SHELL_ON);
        else if (s.notice >= END_0)
            n.t.ended(s.notice - END_0);
        else
            n.t.notice(static_cast<uint8_t>(s.notice), s.text);
    }
}

TEST(NodeTracker, CallsAsTheDoorTellsThem) {
    // The first cause told wins: time up at 60 stays the reason although the line is lost at 61.
    // Without a cause the exit code decides, 0 giving "normal" and 1 "failed". An answer at 12 to
    // a page from 5 took 7 s. The chat of the thrown-out caller counts 21 - 3 = 18 s, up to the
    // call's end and not the notice at 20. A chat still open has 0 seconds.
    const std::vector<CallCase> cases = {
        {"answered page and chat", {{5, PAGE_STARTS, "help"}, {12, PAGE_ANSWERED, ""}, {12, CHAT_STARTS, ""},
                                    {100, CHAT_ENDS, ""}, {130, END_0, ""}},
         NodeActivity::Ended, "normal", {"answered"}, {7}, {88}},
        {"caller hangs up in the page", {{5, PAGE_STARTS, ""}, {9, CALL_CARRIER_LOST, ""}, {9, END_157, ""}},
         NodeActivity::Ended, "carrier-lost", {"hangup"}, {-1}, {}},
        {"page runs out, then time is up and the goodbye loses the line",
         {{5, PAGE_STARTS, ""}, {45, PAGE_UNANSWERED, ""}, {60, CALL_TIME_UP, ""}, {61, CALL_CARRIER_LOST, ""},
          {61, END_157, ""}},
         NodeActivity::Ended, "time-up", {"unanswered"}, {-1}, {}},
        {"refused", {{0, CALL_REFUSED, ""}, {1, END_157, ""}}, NodeActivity::Ended, "refused", {}, {}, {}},
        {"thrown out from the chat", {{3, CHAT_STARTS, ""}, {20, CALL_THROWN_OUT, ""}, {21, END_0, ""}},
         NodeActivity::Ended, "thrown-out", {}, {}, {18}},
        {"inactive", {{240, CALL_INACTIVE, ""}, {241, END_0, ""}}, NodeActivity::Ended, "inactive", {}, {}, {}},
        {"no drop file", {{0, END_0 + 1, ""}}, NodeActivity::Ended, "failed", {}, {}, {}},
        {"shell from the chat goes back to the chat", {{3, CHAT_STARTS, ""}, {4, SHELL_ON, ""}, {9, SHELL_OFF, ""}},
         NodeActivity::Chat, "", {}, {}, {0}},
        {"aborted page", {{5, PAGE_STARTS, ""}, {6, PAGE_ABORTED, ""}}, NodeActivity::Menu, "", {"aborted"}, {-1}, {}},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        play(n, c.steps);
        EXPECT_EQ(n.t.state().activity, c.activity);
        EXPECT_EQ(n.t.state().end_reason, c.end_reason);
        std::vector<std::string> outcomes;
        std::vector<int> after;
        for (const auto& p : n.t.pages()) {
            outcomes.push_back(p.outcome);
            after.push_back(p.answered_after);
        }
        EXPECT_EQ(outcomes, c.page_outcomes);
        EXPECT_EQ(after, c.answered_after);
        std::vector<int> seconds;
        for (const auto& ch : n.t.chats()) seconds.push_back(ch.seconds);
        EXPECT_EQ(seconds, c.chat_seconds);
    }
}

TEST(NodeTracker, PagingCarriesTheTopicAndItsEndAndTheDoorsRecordsAreRead) {
    Node n;
    EXPECT_EQ(n.t.state().caller, "Jane Doe");
    EXPECT_EQ(n.t.state().minutes_left, 45);
    EXPECT_EQ(n.t.state().line, "tcp-listen");
    EXPECT_EQ(n.t.state().peer, "127.0.0.1:5000");
    n.clock = 1010;
    n.t.notice(PAGE_STARTS, "a\x1b]0;x\x07 topic");
    EXPECT_EQ(n.t.state().activity, NodeActivity::Paging);
    EXPECT_EQ(n.t.state().since, 1010);
    EXPECT_EQ(n.t.state().topic, "a ]0;x  topic") << "controls arrive as blanks";
    EXPECT_EQ(n.t.state().page_ends, 1010 + NodeTracker::PAGE_SECONDS);
    // 1022 - 1010 is 12 s of paging; with 28 s left the whole page lasts 40.
    EXPECT_EQ(host::describe_activity(n.t.state(), 1022), "paging 0:12, 28 s left");

    // The chat gives back its minutes; the count follows the clock.
    n.t.notice(PAGE_ANSWERED, "");
    n.t.notice(CHAT_STARTS, "");
    n.clock = 1010 + 190;
    // Set before the notice, so that the chat's end finds the credit in the door's facts.
    n.facts.time_credit = 3;
    n.t.notice(CHAT_ENDS, "");
    ASSERT_EQ(n.t.chats().size(), 1u);
    EXPECT_EQ(n.t.chats()[0].minutes_credited, 3);
    // The clock stands at 1200, 200 s into the call: 200 / 60 is 3 whole minutes used, the credit
    // gives 3 back, and 45 remain.
    EXPECT_EQ(n.t.state().minutes_left, 45 + 3 - 200 / 60);
    EXPECT_TRUE(n.t.state().topic.empty());

    // Unchanged records tell nobody; a changed one does.
    n.events.clear();
    n.t.refresh();
    EXPECT_TRUE(n.events.empty());
    n.facts.level = 20;
    n.t.refresh();
    EXPECT_EQ(n.events, std::vector<NodeTracker::Event>{NodeTracker::Event::Changed});

    // A socket whose caller has hung up has no peer any more: the call's
    // peer stays the one it had, to its end.
    n.facts.peer.clear();
    n.t.ended(157);
    EXPECT_EQ(n.t.state().peer, "127.0.0.1:5000");
}

TEST(ConsoleProtocol, NodeStateRoundTripsAndBadPayloadsAreRefused) {
    host::NodeState s;
    s.node = 4;
    s.caller = "R\xc3\xa9my \"the\" \\ caller";
    s.activity = NodeActivity::Ended;
    s.exit_code = 157;
    s.end_reason = "carrier-lost";
    s.peer = "[::1]:2323";
    // Quotes, a backslash and a two-byte UTF-8 letter have to survive the trip; a refused payload
    // would compare unequal as well.
    EXPECT_EQ(host::decode_node_state(host::encode_node_state(s)), s);
    // Bytes that are not UTF-8 never make the encoder throw.
    s.caller = "\xff\xfe";
    // Asks only that the result decodes, not that the caller's name comes back the same.
    EXPECT_TRUE(host::decode_node_state(host::encode_node_state(s)).has_value());
    // Well-formed JSON is refused too when it is not an object.
    for (const char* bad : {"", "[1,2]", "{", "null", "\"text\""})
        EXPECT_FALSE(host::decode_node_state(bad).has_value()) << bad;
}

TEST(ConsoleProtocol, VersionsAndMessagesSplitAnywhere) {
    EXPECT_EQ(host::decode_version(host::version_payload()), host::CONSOLE_PROTOCOL_VERSION);
    // Zero stands for "no valid version": a missing number, a non-number, another name or a number
    // too large.
    for (const char* bad : {"", "sumbrel-console ", "sumbrel-console x", "other 2", "sumbrel-console 99999999"})
        EXPECT_EQ(host::decode_version(bad), 0) << bad;
    // Covers an empty payload and one whose length does not fit in a single byte.
    std::string stream = host::console_message('V', "sumbrel-console 3") + host::console_message('B', "") +
                         host::console_message('N', std::string(300, 'x'));
    // Both ends are included, so one feed may be empty. Draining between the feeds shows that a
    // half-received message is held back until its rest arrives, neither lost nor given out twice.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        host::MessageReader r;
        std::vector<char> types;
        r.feed(stream.data(), cut);
        while (auto m = r.next()) types.push_back(m->type);
        r.feed(stream.data() + cut, stream.size() - cut);
        while (auto m = r.next()) types.push_back(m->type);
        EXPECT_EQ(types, (std::vector<char>{'V', 'B', 'N'})) << "cut at " << cut;
    }
}

}  // namespace

// Access control: each mode's admit and refuse paths, the access list file,
// the passkey wait and the password. A refusal is written on the local
// screen only and ends the door with -99 (157).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "app/app.h"
#include "comm/comm.h"
#include "door/door.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"
#include "term/term.h"
#include "tests/unit/door_fixture.h"

namespace {

// Colour string that has to stand directly before a refusal text; expect_refused searches for the
// two joined, so a message in another colour fails the test.
const std::string red = "\x1b[0;1;31m";
const std::string not_listed = "\r\nUsername Not in Access List\r\n";
const std::string too_low = "\r\nSecurity too low for Sumbrel\r\n";
const std::string bad_passkey = "\r\nBad or No Passkey\r\n";
const std::string bad_password = "\r\nBad Password!\r\n";

// The defaults describe a caller who meets each requirement: the level equals the minimum, and the
// passkey and password are known to the scripts. A test changes only the fields it is about, so a
// refusal can be traced to that one change.
struct Caller {
    int16_t mode = 0;
    const char* user = "JANE ROE";
    int16_t level = 10;
    int16_t min_level = 10;
    int16_t passkey = 'A';
    const char* password = "SECRET";
    const char* access_file = "USERS.LST";
};

// The initial values are those of a run that never got anywhere, so neither an admission nor exit
// code 157 can be reported by default.
struct Outcome {
    bool admitted = false;
    bool exited = false;
    int code = -1;
    std::string caller, local;
};

// Runs check_access for a caller on COM1, with the script's keys and caller
// bytes, and the given files on drive C:.
Outcome run_access(sim::Sim& s, const Caller& u, const std::string& script = "") {
    Outcome o;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and so cannot be
    // used in a function that returns an Outcome.
    EXPECT_TRUE(s.script(script)) << s.error();
    run_body(s, [&] {
        ctx.local_mode = 0;
        ctx.port_index = 0;
        ctx.port_speed = 2400;
        ctx.connect_baud = 2400;
        ctx.page_length = 24;
        std::strcpy(ctx.user_name, u.user);
        ctx.security_level = u.level;
        // Both clocks start now, with 60 minutes allowed. Otherwise the time or inactivity limit
        // could end the door during a passkey wait, and the exit would not come from the access
        // check.
        ctx.door_start = time_now();
        ctx.last_activity = ctx.door_start;
        ctx.time_limit = 60;
        cfg.security_mode = u.mode;
        cfg.min_security = u.min_level;
        cfg.passkey = u.passkey;
        // strcpy does not check the length, so a new case must keep its strings within the cfg and
        // ctx fields.
        std::strcpy(cfg.door_password, u.password);
        std::strcpy(cfg.access_file, u.access_file);
        comm_open();
        check_access();
        // Reached only when check_access returns. A refusal ends the door inside that call, which
        // leaves admitted false.
        o.admitted = true;
    });
    o.exited = s.exited();
    o.code = s.exit_code();
    o.caller = s.caller();
    o.local = s.local();
    return o;
}

void expect_refused(const Outcome& o, const std::string& reason) {
    EXPECT_FALSE(o.admitted);
    EXPECT_TRUE(o.exited);
    // The exit code is one byte: -99 arrives as 256 - 99 = 157. Limits that run out end the door
    // with 0, so this value also tells a refusal from a timeout.
    EXPECT_EQ(o.code, 157);
    EXPECT_NE(o.local.find(red + reason), std::string::npos) << o.local;
}

TEST(CheckAccess, OpenDoorReadsNoKey) {
    sim::Sim s;
    int16_t k = -1;
    ASSERT_TRUE(s.script("key \"z\"\n"));
    run_body(s, [&] {
        ctx.local_mode = 1;
        ctx.door_start = time_now();
        ctx.last_activity = ctx.door_start;
        ctx.time_limit = 60;
        cfg.security_mode = 0;
        check_access();
        // get_key gives 0 while nothing waits, so the loop polls until the scripted key arrives.
        // Had check_access taken that key, k would never become 'Z'.
        while ((k = get_key()) == 0) {
        }
    });
    EXPECT_EQ(k, 'Z');  // still waiting after check_access
    EXPECT_FALSE(s.exited());
}

struct ListCase {
    const char* user;
    bool admitted;
};

class InAccessListNames : public ::testing::TestWithParam<ListCase> {};

// Whole lines, without regard to case; a TAB line ends the list.
TEST_P(InAccessListNames, AdmitsListedNames) {
    const ListCase& c = GetParam();
    sim::Sim s;
    // MAX LATE stands after the TAB line, so its refusal shows that reading stopped there. The
    // cases also pin down whole-line matching: JANE is only the start of an entry, and the
    // trailing space in "JANE ROE " is not trimmed away.
    s.write_file("USERS.LST", "JOHN DOE\r\nJane Roe\r\n\tend of list\r\nMAX LATE\r\n");
    Caller u;
    u.mode = 1;
    u.user = c.user;
    Outcome o = run_access(s, u);
    if (c.admitted) {
        EXPECT_TRUE(o.admitted);
        EXPECT_FALSE(o.exited);
    } else {
        expect_refused(o, not_listed);
        EXPECT_TRUE(o.caller.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, InAccessListNames,
                         ::testing::Values(ListCase{"JANE ROE", true}, ListCase{"jane roe", true},
                                           ListCase{"John Doe", true}, ListCase{"JANE", false},
                                           ListCase{"JANE ROE ", false}, ListCase{"MAX LATE", false}));

TEST(InAccessList, MissingListIsCreatedAndRefuses) {
    sim::Sim s;
    Caller u;
    u.mode = 1;
    Outcome o = run_access(s, u);
    expect_refused(o, not_listed);
    EXPECT_TRUE(o.caller.empty());
    ASSERT_TRUE(s.file_exists("USERS.LST"));
    // The new list holds this single line, which does not match the caller, so creating the file
    // admits nobody by itself.
    EXPECT_EQ(s.read_file("USERS.LST"), "9999\r\n");
}

// A list that cannot be created is reported, and the caller is refused.
TEST(InAccessList, ListThatCannotBeCreated) {
    sim::Sim s;
    Caller u;
    u.mode = 1;
    // The simulated disk has no NODIR directory, so the file can be neither opened nor created.
    u.access_file = "NODIR\\USERS.LST";
    Outcome o = run_access(s, u);
    expect_refused(o, not_listed);
    size_t report = o.local.find(red + "\r\nUnable to Create Access File!\r\n");
    ASSERT_NE(report, std::string::npos);
    // The report has to come before the refusal, since the refusal ends the door.
    EXPECT_LT(report, o.local.find(not_listed));
    EXPECT_TRUE(o.caller.empty());
}

class InAccessListSysop : public ::testing::TestWithParam<const char*> {};

TEST_P(InAccessListSysop, NeedsNoList) {
    sim::Sim s;
    Caller u;
    u.mode = 1;
    u.user = GetParam();
    Outcome o = run_access(s, u);
    EXPECT_TRUE(o.admitted);
    // A missing list is created as soon as it is looked up, so its absence here shows that the
    // sysop's name is accepted before the file is touched.
    EXPECT_FALSE(s.file_exists("USERS.LST"));
}

INSTANTIATE_TEST_SUITE_P(Spellings, InAccessListSysop, ::testing::Values("SYSOP", "sysop", "SysOp"));

TEST(InAccessList, CtrlZEndsTheList) {
    sim::Sim s;
    // The hex escape ends at J because J is not a hex digit. A name starting with A to F would be
    // absorbed into the escape and would need a split literal.
    s.write_file("USERS.LST", "JOHN DOE\r\n\x1aJANE ROE\r\n");
    Caller u;
    u.mode = 1;
    expect_refused(run_access(s, u), not_listed);
}

TEST(CheckAccess, LevelBelowMinimumIsRefusedBeforeAnyKey) {
    sim::Sim s;
    Caller u;
    u.mode = 2;
    u.level = 9;
    // The key is the correct passkey, so only level 9 against a minimum of 10 can cause the
    // refusal. The empty caller output shows that the password colon was never reached.
    Outcome o = run_access(s, u, "key \"A\"\n");
    expect_refused(o, too_low);
    EXPECT_TRUE(o.caller.empty());
}

TEST(CheckAccess, LevelEqualToMinimumPasses) {
    sim::Sim s;
    Caller u;
    u.mode = 2;
    u.level = 10;
    EXPECT_TRUE(run_access(s, u, "key \"A\"\nwait 1s\nkey \"secret\"\nkey Enter\n").admitted);
}

// The name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
struct PasskeyCase {
    const char* name;
    const char* script;
    int16_t mode;
    int16_t passkey;
    bool admitted;
};

class CheckAccessPasskey : public ::testing::TestWithParam<PasskeyCase> {};

TEST_P(CheckAccessPasskey, FirstKeyWithinTheWait) {
    const PasskeyCase& c = GetParam();
    sim::Sim s;
    Caller u;
    u.mode = c.mode;
    u.passkey = c.passkey;
    Outcome o = run_access(s, u, c.script);
    if (c.admitted) {
        EXPECT_TRUE(o.admitted);
        // The colon is the password prompt, so seeing it first shows that the passkey was
        // accepted.
        EXPECT_EQ(o.caller.substr(0, 1), ":");
    } else {
        expect_refused(o, bad_passkey);
        EXPECT_TRUE(o.caller.empty());
    }
}


// At about 18.2 ticks a second, 30 ticks is some 1.6 seconds and falls inside the wait, while 20
// seconds is far outside. Passkey 0 equals get_key's code for no key, and must not let a silent
// caller in.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAccessPasskey,
    ::testing::Values(
        PasskeyCase{"from_the_caller", "caller \"a\"\nwait 1s\ncaller \"SECRET\\r\"\n", 2, 'A', true},
        PasskeyCase{"from_the_keyboard", "key \"a\"\nwait 1s\nkey \"secret\"\nkey Enter\n", 2, 'A', true},
        // Two seconds of polls: 36 ticks.
        PasskeyCase{"within_the_wait", "wait 30t\nkey \"A\"\nwait 1s\nkey \"secret\"\nkey Enter\n", 2, 'A',
                    true},
        PasskeyCase{"after_the_wait", "wait 20s\nkey \"A\"\nwait 1s\nkey \"secret\"\nkey Enter\n", 2, 'A',
                    false},
        PasskeyCase{"none", "", 2, 'A', false},
        PasskeyCase{"wrong_first_key", "key \"BA\"\n", 2, 'A', false},
        // Letters arrive as capitals: a lower-case passkey never matches.
        PasskeyCase{"lower_case_passkey", "key \"a\"\n", 2, 'a', false},
        PasskeyCase{"passkey_0", "key \"\\x01\"\n", 2, 0, false},
        // A negative mode makes no poll at all.
        PasskeyCase{"negative_mode", "key \"A\"\n", -3, 'A', false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct PasswordCase {
    const char* name;
    const char* password;
    const char* typed;
    bool admitted;
};

class CheckAccessPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(CheckAccessPassword, WholeFieldCompared) {
    const PasswordCase& c = GetParam();
    sim::Sim s;
    Caller u;
    u.mode = 2;
    u.password = c.password;
    // The passkey is always right here, so the result depends on the password alone. An empty
    // typed string leaves just Enter.
    std::string script = std::string("key \"A\"\nwait 1s\nkey \"") + c.typed + "\"\nkey Enter\n";
    Outcome o = run_access(s, u, script);
    if (c.admitted) {
        EXPECT_TRUE(o.admitted);
        EXPECT_FALSE(o.exited);
    } else {
        expect_refused(o, bad_password);
    }
    // The caller sees the colon and the dots, never the password or the
    // reason.
    std::string shown = c.typed;
    // Typed letters arrive as capitals, so a leaked echo would be in capitals too; searching for
    // the lower-case form would miss it.
    for (char& ch : shown) ch = static_cast<char>(to_upper(ch));
    // Searching for an empty string always succeeds at position 0, so the empty case would fail
    // without this test.
    if (!shown.empty()) {
        EXPECT_EQ(o.caller.find(shown), std::string::npos);
    }
    EXPECT_EQ(o.caller.substr(0, 1), ":");
    EXPECT_EQ(o.caller.find(bad_password), std::string::npos);
}

// Trailing spaces do not count: "SECR  " accepts SECR. Of the 14 letters A to N only A to L fit
// the field, so that password can never be matched, whereas A to L plus two spaces can.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAccessPassword,
    ::testing::Values(PasswordCase{"right", "SECRET", "secret", true},
                      PasswordCase{"wrong", "SECRET", "secrex", false},
                      // Typed letters arrive as capitals.
                      PasswordCase{"lower_case_password", "secret", "secret", false},
                      PasswordCase{"short_answer", "SECRET", "SECR", false},
                      PasswordCase{"trailing_spaces", "SECR  ", "SECR", true},
                      PasswordCase{"empty", "", "", true},
                      // Only 12 positions can be typed.
                      PasswordCase{"longer_than_the_field", "ABCDEFGHIJKLMN", "ABCDEFGHIJKLMN", false},
                      PasswordCase{"longer_tail_of_spaces", "ABCDEFGHIJKL  ", "ABCDEFGHIJKL", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

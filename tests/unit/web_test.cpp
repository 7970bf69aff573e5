// `sumbrel web`'s own decisions: what a browser's keys and text become on
// the door's console, the sign-in limits, the sessions and the password file.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host/key_decoder.h"
#include "platform/host/web/auth.h"
#include "platform/host/web/keys.h"

namespace {

using web::Clock;

// The BIOS key words the door's key decoder makes of some bytes, a lone
// ESC's wait included.
std::vector<uint16_t> door_keys(const std::string& bytes) {
    host::KeyDecoder d;
    d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
    // The bytes were fed at time 0, so moving on to one past the timeout lets go of an ESC the
    // decoder still holds as the possible start of a sequence. Without this step "end-chat" would
    // give no word.
    d.advance(host::ESC_TIMEOUT + 1);
    std::vector<uint16_t> words;
    uint16_t w;
    while (d.pop(&w)) words.push_back(w);
    return words;
}

// Each button name goes through both halves: `web::key_bytes` turns it into terminal bytes and
// `door_keys` turns those back into key words, so a change in either half that breaks the pair
// shows up here.
TEST(WebKeys, EachButtonIsTheSysopsKeyAtTheDoor) {
    struct Case {
        const char* name;
        uint16_t word;  // scan code and character; the character only when it matters
        bool whole;
    } cases[] = {
        {"answer", 0x6700, false},     // Ctrl-F10
        {"chat", 0x4400, false},       // F10
        {"end-chat", 0x011B, true},    // Esc
        {"stop-bell", 0x0018, false},  // Ctrl-X (its character)
        {"throw-out", 0x4200, false},  // F8
        {"more-time", 0x4800, false},  // Up
        {"less-time", 0x5000, false},  // Down
        {"user-info", 0x4700, false},  // Home
        {"hot-keys", 0x4F00, false},   // End
        {"phones", 0x5100, false},     // PgDn
        {"enter", 0x1C0D, true},
        {"backspace", 0x0E08, true},
        {"ctrl-k", 0x000B, false},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> got = door_keys(web::key_bytes(c.name, false));
        // A sequence the decoder did not know would come apart into several words. The assert also
        // stops the test before `got[0]` is read from an empty vector.
        ASSERT_EQ(got.size(), 1u) << c.name;
        // Three ways to compare: "enter" must match 0x1C0D in full, "chat" (0x4400) only in its
        // high byte, the scan code, and "ctrl-k" (0x000B), whose high byte is zero, only in its
        // low byte, the character.
        if (c.whole)
            EXPECT_EQ(got[0], c.word) << c.name;
        else if ((c.word & 0xFF00) != 0)
            EXPECT_EQ(got[0] & 0xFF00, c.word) << c.name;
        else
            EXPECT_EQ(got[0] & 0xFF, c.word) << c.name;
    }
}

TEST(WebKeys, TheShellKeyOnlyWhenAllowed) {
    EXPECT_EQ(web::key_bytes("f5", false), "");
    EXPECT_EQ(door_keys(web::key_bytes("f5", true)), std::vector<uint16_t>{0x3F00});
    // Names are matched exactly: another case, a trailing space or a modifier does not reach the
    // shell key, and an unknown or empty name gives no bytes.
    for (const char* name : {"F5", "f5 ", "shift-f5", "ctrl-f5", "ctrl-[", "raw", ""})
        EXPECT_EQ(web::key_bytes(name, false), "") << name;
}

TEST(WebKeys, TypedTextLosesEveryControl) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"hello", "hello"},
        {"\x1b[15~", "[15~"},                      // no escape sequence can be typed
        {"a\rb\nc\x7f\x08\td", "abcd"},            // Enter and Backspace come as keys
        {"\xc2\x9b" "15~", "15~"},                 // C1 CSI
        {"caf\xc3\xa9 \xe2\x96\x88", "caf\xc3\xa9 \xe2\x96\x88"},  // é and a full block
        {"\xc0\x9b", ""},                          // overlong
        {"\xed\xa0\x80x", "x"},                    // a surrogate
        {"\xe2\x96", ""},                          // cut short
        {"\xff\xfe ok", " ok"},
    };
    // Only the control byte goes, not what follows it: the five bytes of "\x1b[15~" become the
    // four plain characters "[15~". Malformed UTF-8 is dropped without harming its valid
    // neighbours, as " ok" shows.
    for (const Case& c : cases) EXPECT_EQ(web::printable_text(c.in), c.out) << c.in;
    // Nothing typed makes F5 at the door.
    for (uint16_t w : door_keys(web::printable_text("\x1b[15~\x1bO\x1b[[E")))
        EXPECT_NE(w & 0xFF00, 0x3F00);
}

TEST(WebKeys, WhatABrowsersMessageAsksFor) {
    using Kind = web::BrowserInput::Kind;
    struct Case {
        const char* message;
        bool allow_shell;
        Kind kind;
        int node;
        // Compared even when the kind is Nothing: "chat" for node 0 still carries its bytes, so a
        // user of the result must look at `kind` before sending them.
        std::string bytes;
    } cases[] = {
        {R"({"t":"key","node":2,"key":"answer"})", false, Kind::Keys, 2, "\x1b[21;5~"},
        {R"({"t":"text","node":2,"text":"hi\u001b[15~"})", false, Kind::Keys, 2, "hi[15~"},
        {R"({"t":"key","node":2,"key":"f5"})", false, Kind::Nothing, 2, ""},
        {R"({"t":"key","node":2,"key":"f5"})", true, Kind::Keys, 2, "\x1b[15~"},
        {R"({"t":"key","node":0,"key":"chat"})", false, Kind::Nothing, 0, "\x1b[21~"},  // no node: nowhere
        {R"({"t":"key","node":"2","key":"chat"})", false, Kind::Nothing, 0, "\x1b[21~"},
        {R"({"t":"key","node":2,"key":["chat"]})", false, Kind::Nothing, 2, ""},
        {R"({"t":"watch","node":3})", false, Kind::Watch, 3, ""},
        {R"({"t":"watch","node":1e9})", false, Kind::Watch, 0, ""},
        {R"({"t":"alive"})", false, Kind::Alive, 0, ""},
        {R"({"t":"raw","node":1,"bytes":"\u001b[15~"})", true, Kind::Nothing, 1, ""},
        {"not json", false, Kind::Nothing, 0, ""},
        {R"(["t","key"])", false, Kind::Nothing, 0, ""},
    };
    for (const Case& c : cases) {
        // A node that is not a usable number, such as the string "2" or 1e9, comes out as 0, while
        // a watch message keeps its kind even then.
        web::BrowserInput in = web::browser_input(c.message, c.allow_shell);
        EXPECT_EQ(in.kind, c.kind) << c.message;
        EXPECT_EQ(in.node, c.node) << c.message;
        EXPECT_EQ(in.bytes, c.bytes) << c.message;
    }
}

TEST(WebSignIn, FiveWrongTriesAMinuteFromOneAddress) {
    web::SignInLimiter l;
    Clock::time_point t0{};
    // Time is passed in by hand, so the test steps through a minute without sleeping.
    t0 += std::chrono::hours(1);
    for (int i = 0; i < web::SignInLimiter::PER_ADDRESS; ++i) {
        // Asked before each failure is counted: with one fewer than PER_ADDRESS on record, the
        // next try is still let through.
        EXPECT_EQ(l.wait_seconds("192.0.2.1", t0), 0) << i;
        l.failed("192.0.2.1", t0);
    }
    // The wait is what remains of the minute: failures at t0, asked one second later, leave 60 - 1
    // = 59.
    EXPECT_EQ(l.wait_seconds("192.0.2.1", t0 + std::chrono::seconds(1)), 59);
    EXPECT_EQ(l.wait_seconds("192.0.2.2", t0 + std::chrono::seconds(1)), 0);  // another address
    EXPECT_EQ(l.wait_seconds("192.0.2.1", t0 + std::chrono::seconds(60)), 0);  // the minute is over
    // A right password given back: the count goes down by one.
    l.failed("192.0.2.3", t0);
    l.forgive("192.0.2.3");
    // PER_ADDRESS failures in all, but one was forgiven, so the count stops one below the limit
    // and there is no wait.
    for (int i = 0; i < web::SignInLimiter::PER_ADDRESS - 1; ++i) l.failed("192.0.2.3", t0);
    EXPECT_EQ(l.wait_seconds("192.0.2.3", t0), 0);
}

TEST(WebSignIn, AGlobalLimitBehindIt) {
    web::SignInLimiter l;
    Clock::time_point t0{};
    t0 += std::chrono::hours(1);
    // Each failure has an address of its own, so no single address nears its limit and only the
    // shared count can fill up.
    for (int i = 0; i < web::SignInLimiter::GLOBAL; ++i) l.failed("198.51.100." + std::to_string(i), t0);
    // This address has never failed, yet it must wait too.
    EXPECT_GT(l.wait_seconds("203.0.113.9", t0), 0);
    EXPECT_EQ(l.wait_seconds("203.0.113.9", t0 + web::SignInLimiter::WINDOW), 0);
}

TEST(WebSessions, TokensIdleExpiryAndSignOut) {
    web::Sessions s(std::chrono::minutes(30));
    Clock::time_point t0{};
    std::string a = s.open(t0), b = s.open(t0);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.touch(a, t0 + std::chrono::minutes(29)));
    // Minute 58 is 29 after the last touch but 58 after opening, so idleness is counted from the
    // touch.
    EXPECT_TRUE(s.alive(a, t0 + std::chrono::minutes(58)));    // touched at 29
    // The limit itself is already too late: exactly 30 idle minutes end a session.
    EXPECT_FALSE(s.touch(b, t0 + std::chrono::minutes(30)));   // idle for 30
    EXPECT_FALSE(s.touch(std::string(64, '0'), t0));
    // A token still open is not recognised by its first 63 characters.
    EXPECT_FALSE(s.touch(a.substr(0, 63), t0));
    s.close(a);
    // Minute 31 is only two after the touch at 29, so it is the close and not idleness that ended
    // this session.
    EXPECT_FALSE(s.alive(a, t0 + std::chrono::minutes(31)));
    // Past the limit, the oldest goes.
    std::string first = s.open(t0 + std::chrono::minutes(40));
    // Together with `first` this opens one session more than the limit. `first` is then only two
    // minutes old, so it went to make room and did not expire.
    for (size_t i = 0; i < web::Sessions::MAX_SESSIONS; ++i) s.open(t0 + std::chrono::minutes(41));
    EXPECT_FALSE(s.alive(first, t0 + std::chrono::minutes(42)));
    EXPECT_EQ(s.size(), web::Sessions::MAX_SESSIONS);
}

TEST(WebPassword, StoredAsAHashInAnOwnerOnlyFile) {
    // libsodium returns 1 when it was already initialised, which is no failure; only a negative
    // result is.
    ASSERT_GE(sodium_init(), 0);
    // A writable array, because mkdtemp puts the real name over the X's in place.
    char dir[] = "/tmp/sumbrel-web-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // "sub" does not exist yet, so storing the password has to create the folder as well as the
    // file.
    std::string path = std::string(dir) + "/sub/web.json";
    std::string error, hash;
    EXPECT_FALSE(web::load_password_hash(path, &hash, &error));
    // With no file yet, the error names the option that sets a password.
    EXPECT_NE(error.find("--set-password"), std::string::npos) << error;
    ASSERT_TRUE(web::store_password(path, "open sesame", &error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((std::string(dir) + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(web::load_password_hash(path, &hash, &error)) << error;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_TRUE(web::verify_password(hash, "open sesame"));
    // The trailing space counts: a password is not trimmed before it is compared.
    EXPECT_FALSE(web::verify_password(hash, "open sesame "));
    // Readable by others: refused, not read.
    ::chmod(path.c_str(), 0640);
    EXPECT_FALSE(web::load_password_hash(path, &hash, &error));
    EXPECT_NE(error.find("0600"), std::string::npos) << error;
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // mode is changed and it is loaded.
    std::ofstream(std::string(dir) + "/bad.json") << "{\"something\": 1}";
    ::chmod((std::string(dir) + "/bad.json").c_str(), 0600);
    // The mode is 0600 here, so the refusal comes from the content: valid JSON that holds no
    // password hash.
    EXPECT_FALSE(web::load_password_hash(std::string(dir) + "/bad.json", &hash, &error));
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace

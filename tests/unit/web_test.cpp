// `sumbrel web`'s own decisions: what a browser's keys and text become on
// the door's console, the sign-in limits, the client's address and the
// names it answers to, the sessions, the remembered devices and the password file.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/host/key_decoder.h"
#include "platform/host/web/address.h"
#include "platform/host/web/auth.h"
#include "platform/host/web/connections.h"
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

// Every key the web names is the key word the door's decoder gives for the
// same key from a terminal (what `sumbrel attach` sends), so a button does
// at the web what the key does at the sysop's own terminal.
TEST(WebKeys, EachNamedKeyIsTheWordATerminalsKeyGives) {
    struct Case {
        const char* name;
        const char* terminal;  // what an xterm sends for the key
    } cases[] = {
        {"answer", "\x1b[21;5~"}, {"chat", "\x1b[21~"},   {"end-chat", "\x1b"},  {"stop-bell", "\x18"},
        {"throw-out", "\x1b[19~"}, {"more-time", "\x1b[A"}, {"less-time", "\x1b[B"}, {"user-info", "\x1b[1~"},
        {"hot-keys", "\x1b[4~"},  {"phones", "\x1b[6~"},  {"enter", "\r"},       {"backspace", "\x7f"},
        {"tab", "\t"},            {"esc", "\x1b"},        {"f1", "\x1bOP"},      {"f4", "\x1bOS"},
        {"f6", "\x1b[17~"},       {"f8", "\x1b[19~"},     {"f10", "\x1b[21~"},   {"ctrl-f10", "\x1b[21;5~"},
        {"up", "\x1b[A"},         {"down", "\x1b[B"},     {"right", "\x1b[C"},   {"left", "\x1b[D"},
        {"home", "\x1b[1~"},      {"end", "\x1b[4~"},     {"pgup", "\x1b[5~"},   {"pgdn", "\x1b[6~"},
        {"insert", "\x1b[2~"},    {"delete", "\x1b[3~"},  {"ctrl-k", "\x0b"},    {"ctrl-c", "\x03"},
        {"ctrl-x", "\x18"},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> terminal = door_keys(c.terminal);
        ASSERT_EQ(terminal.size(), 1u) << c.name;
        EXPECT_EQ(web::key_word(c.name, false), terminal[0]) << c.name;
    }
}

TEST(WebKeys, TheShellKeyOnlyWhenAllowed) {
    EXPECT_EQ(web::key_word("f5", false), std::nullopt);
    EXPECT_EQ(web::key_word("f5", true), door_keys("\x1b[15~").at(0));
    for (const char* name : {"F5", "f5 ", "shift-f5", "ctrl-f5", "alt-f5", "ctrl-[", "ctrl-", "raw", ""})
        EXPECT_EQ(web::key_word(name, true), std::nullopt) << name;
    // Text never comes to a word without a character, F5's among them.
    for (uint16_t w : web::text_words("\x1b[15~\xc2\x9b" "15~\x1bO\x1b[[E\xe2\x98\xba"))
        EXPECT_NE(w & 0xFF, 0) << std::hex << w;
}

// Typed text is its characters' keys: the words the decoder gives for the
// printable part of it, and no control.
TEST(WebKeys, TypedTextIsItsPrintableCharacters) {
    struct Case {
        std::string in, printable;
    } cases[] = {
        {"hello", "hello"},
        {"\x1b[15~", "[15~"},                      // no escape sequence can be typed
        {"a\rb\nc\x7f\x08\td", "abcd"},            // Enter and Backspace come as keys
        {"\xc2\x9b" "15~", "15~"},                 // 8-bit CSI
        {"caf\xc3\xa9 \xe2\x96\x88", "caf\xc3\xa9 \xe2\x96\x88"},  // é and a full block: CP437 has both
        {"\xe2\x98\xba", ""},                      // the smiley is CP437's 01h: Ctrl-A, not a character
        {"\xe2\x82\xac", ""},                      // the euro sign: not in CP437
        {"\xc0\x9b", ""},                          // overlong
        {"\xed\xa0\x80x", "x"},                    // a surrogate
        {"\xe2\x96", ""},                          // cut short
        {"\xff\xfe ok", " ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(web::text_words(c.in), door_keys(c.printable)) << c.in;
}

TEST(WebKeys, WhatABrowsersMessageAsksFor) {
    using Kind = web::BrowserInput::Kind;
    using Words = std::vector<uint16_t>;
    struct Case {
        const char* message;
        bool allow_shell;
        Kind kind;
        int node;
        Words words;
    } cases[] = {
        {R"({"t":"key","node":2,"key":"answer"})", false, Kind::Keys, 2, {0x6700}},
        {R"({"t":"text","node":2,"text":"h\u001b~"})", false, Kind::Keys, 2, {0x2368, 0x297E}},
        {R"({"t":"key","node":2,"key":"f5"})", false, Kind::Nothing, 2, {}},
        {R"({"t":"key","node":2,"key":"f5"})", true, Kind::Keys, 2, {0x3F00}},
        {R"({"t":"key","node":0,"key":"chat"})", false, Kind::Nothing, 0, {0x4400}},  // no node: nowhere
        {R"({"t":"key","node":"2","key":"chat"})", false, Kind::Nothing, 0, {0x4400}},
        {R"({"t":"key","node":2,"key":["chat"]})", false, Kind::Nothing, 2, {}},
        {R"({"t":"text","node":2,"text":"\u001b"})", false, Kind::Nothing, 2, {}},
        {R"({"t":"watch","node":3})", false, Kind::Watch, 3, {}},
        {R"({"t":"watch","node":1e9})", false, Kind::Watch, 0, {}},
        {R"({"t":"alive"})", false, Kind::Alive, 0, {}},
        {R"({"t":"raw","node":1,"bytes":"\u001b[15~"})", true, Kind::Nothing, 1, {}},
        {"not json", false, Kind::Nothing, 0, {}},
        {R"(["t","key"])", false, Kind::Nothing, 0, {}},
    };
    for (const Case& c : cases) {
        web::BrowserInput in = web::browser_input(c.message, c.allow_shell);
        EXPECT_EQ(in.kind, c.kind) << c.message;
        EXPECT_EQ(in.node, c.node) << c.message;
        EXPECT_EQ(in.words, c.words) << c.message;
    }
}

// Connections: an address's share is closed at once beyond its cap; at the
// cap in all the longest-idle connection is given up for a new one, a busy
// one never; a believed proxy's count only in all.
TEST(WebConnections, CapsAndWhichToGiveUp) {
    web::ConnectionTable t(4, 2);
    auto a1 = t.admit("192.0.2.1", false), a2 = t.admit("192.0.2.1", false);
    EXPECT_NE(a1.id, 0u);
    EXPECT_NE(a2.id, 0u);
    EXPECT_EQ(t.admit("192.0.2.1", false).id, 0u);  // over its address's share, whatever else is idle
    auto local1 = t.admit("127.0.0.1", true), local2 = t.admit("127.0.0.1", true);  // a proxy
    ASSERT_NE(local2.id, 0u);  // the proxy: past the share of 2
    EXPECT_EQ(t.size(), 4u);
    t.set_idle(a1.id, false);  // a1 is answering a request, a2 and the loopback ones wait
    t.set_idle(a2.id, false);
    t.set_idle(a2.id, true);  // a2 idle again, after local1 and local2
    auto b = t.admit("198.51.100.7", false);
    EXPECT_EQ(b.evict, local1.id);  // idle longest
    EXPECT_NE(b.id, 0u);
    t.leave(local1.id);  // its close comes later: nothing more
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.evict_idle(), local2.id);
    EXPECT_EQ(t.evict_idle(), a2.id);
    EXPECT_EQ(t.from("192.0.2.1"), 1u);
    EXPECT_EQ(t.evict_idle(), b.id);  // new connections wait for their first request
    EXPECT_EQ(t.evict_idle(), 0u);    // a1 is busy
    // At the cap with every connection busy: the new one is closed.
    for (int i = 0; i < 3; ++i) {
        auto c = t.admit("203.0.113." + std::to_string(i), false);
        ASSERT_NE(c.id, 0u);
        EXPECT_EQ(c.evict, 0u);
        t.set_idle(c.id, false);
    }
    auto refused = t.admit("192.0.2.10", false);
    EXPECT_EQ(refused.id, 0u);
    EXPECT_EQ(refused.evict, 0u);
    EXPECT_EQ(t.size(), 4u);
}

TEST(WebConnections, TheCapInAllLeavesHalfTheDescriptors) {
    EXPECT_EQ(web::connections_in_all(256), 128u);
    EXPECT_EQ(web::connections_in_all(1024 * 1024), web::MAX_CONNECTIONS);
}

TEST(WebSignIn, FiveWrongTriesInAnyMinuteFromOneAddress) {
    web::SignInLimiter l;
    Clock::time_point t0{};
    t0 += std::chrono::hours(2);
    const auto s = [](int n) { return std::chrono::seconds(n); };
    // Spread over the minute: the sixth waits for the first to be a minute old.
    for (int i = 0; i < web::SignInLimiter::PER_ADDRESS; ++i) {
        EXPECT_EQ(l.wait_seconds("192.0.2.1", t0 + s(10 * i)), 0) << i;
        l.failed("192.0.2.1", t0 + s(10 * i));
    }
    EXPECT_EQ(l.wait_seconds("192.0.2.1", t0 + s(41)), 19);
    EXPECT_EQ(l.wait_seconds("192.0.2.2", t0 + s(41)), 0);  // another address
    EXPECT_EQ(l.wait_seconds("192.0.2.1", t0 + s(60)), 0);  // one more, then the second must age
    l.failed("192.0.2.1", t0 + s(60));
    EXPECT_EQ(l.wait_seconds("192.0.2.1", t0 + s(61)), 9);
    // A right password given back: the count goes down by one.
    l.failed("192.0.2.3", t0);
    l.forgive("192.0.2.3");
    for (int i = 0; i < web::SignInLimiter::PER_ADDRESS - 1; ++i) l.failed("192.0.2.3", t0);
    EXPECT_EQ(l.wait_seconds("192.0.2.3", t0), 0);
}

TEST(WebSignIn, GuessingInAllHoldsBackOnlyTheGuessers) {
    web::SignInLimiter l;
    Clock::time_point t0{};
    t0 += std::chrono::hours(2);
    // Many addresses, each past its first slips, guess until the limit in all.
    int tried = 0;
    for (int a = 0; a < 100; ++a)
        for (int i = 0; i < web::SignInLimiter::PER_ADDRESS; ++i) {
            std::string addr = "198.51.100." + std::to_string(a);
            if (l.wait_seconds(addr, t0) > 0) break;
            l.failed(addr, t0);
            ++tried;
        }
    // Two free tries from each address, then GLOBAL in all from suspects.
    EXPECT_EQ(tried, 100 * web::SignInLimiter::SUSPECT + web::SignInLimiter::GLOBAL);
    EXPECT_TRUE(l.suspect("198.51.100.99", t0));
    EXPECT_GT(l.wait_seconds("198.51.100.99", t0), 0);
    // A new address, and one that slipped once, go ahead and wait behind nobody.
    EXPECT_EQ(l.wait_seconds("203.0.113.9", t0), 0);
    EXPECT_FALSE(l.suspect("203.0.113.9", t0));
    l.failed("203.0.113.10", t0);
    EXPECT_EQ(l.wait_seconds("203.0.113.10", t0), 0);
    EXPECT_FALSE(l.suspect("203.0.113.10", t0));
    // After the minute the suspects may go on; after the hour they are new.
    EXPECT_EQ(l.wait_seconds("198.51.100.99", t0 + web::SignInLimiter::WINDOW), 0);
    EXPECT_TRUE(l.suspect("198.51.100.99", t0 + web::SignInLimiter::WINDOW));
    EXPECT_FALSE(l.suspect("198.51.100.99", t0 + web::SignInLimiter::MEMORY));
}

TEST(WebClientAddress, BehindTrustedProxiesOnly) {
    namespace ip = boost::asio::ip;
    const std::vector<ip::address> proxies = {ip::make_address("127.0.0.1"), ip::make_address("10.0.0.2")};
    struct Case {
        const char* peer;
        const char* xff;
        const char* forwarded;
        const char* client;
    } cases[] = {
        {"192.0.2.7", "203.0.113.1", "", "192.0.2.7"},  // not a proxy: its headers are ignored
        {"127.0.0.1", "", "", "127.0.0.1"},             // a proxy that says nothing
        {"127.0.0.1", "203.0.113.1", "", "203.0.113.1"},
        {"127.0.0.1", "6.6.6.6, 203.0.113.1", "", "203.0.113.1"},   // what the client wrote is left of it
        {"127.0.0.1", "203.0.113.1, 10.0.0.2", "", "203.0.113.1"},  // a chain of trusted proxies
        {"127.0.0.1", "10.0.0.2, 127.0.0.1", "", "10.0.0.2"},       // all proxies: the first
        {"127.0.0.1", "6.6.6.6, unknown", "", "127.0.0.1"},         // no address: the proxy's own
        {"127.0.0.1", "203.0.113.1:4711", "", "203.0.113.1"},
        {"127.0.0.1", "[2001:db8:1:2:3:4:5:6]:443", "", "2001:db8:1:2::/64"},
        {"127.0.0.1", "2001:db8:1:2:ffff::1", "", "2001:db8:1:2::/64"},  // one /64, one client
        {"127.0.0.1", "::ffff:203.0.113.5", "", "203.0.113.5"},
        {"127.0.0.1", "", "for=6.6.6.6, for=\"[2001:db8::17]:4711\";proto=https", "2001:db8::/64"},
        {"127.0.0.1", "203.0.113.1", "for=6.6.6.6", "203.0.113.1"},  // a client's Forwarded, passed through
        {"::ffff:127.0.0.1", "203.0.113.1", "", "203.0.113.1"},
        {"2001:db8:aa:bb::1", "", "", "2001:db8:aa:bb::/64"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(web::client_address(ip::make_address(c.peer), c.xff, c.forwarded, proxies), c.client)
            << c.peer << " " << c.xff << " " << c.forwarded;
}

TEST(WebHostNames, HostAndOrigin) {
    web::HostNames h;
    h.add("127.0.0.1");
    h.add("localhost");
    h.add("BBS.Example.org.");
    h.add("*.example.net");
    h.add("::1");
    h.add("Other.example:8443");  // a name given with its port
    struct Case {
        const char* host;
        bool allowed;
    } hosts[] = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"bbs.example.org", true},
        {"BBS.EXAMPLE.ORG.:443", true},
        {"a.example.net", true},
        {"[::1]:8080", true},
        {"", false},
        {"evil.example:8080", false},
        {"127.0.0.2:8080", false},
        {"a.b.example.net", false},
        {"example.net", false},
        {"localhost.evil.example", false},
        {"other.example", true},  {"localhost:80x", false},
        {"bbs.example.org@evil", false},
        {"[::2]:1", false},
    };
    for (const Case& c : hosts) EXPECT_EQ(h.allows(c.host), c.allowed) << c.host;
    web::HostNames any;
    any.allow_any_ip();
    EXPECT_TRUE(any.allows("192.0.2.44:8443"));
    EXPECT_FALSE(any.allows("rebound.example:8443"));

    struct OriginCase {
        const char* origin;
        const char* host;
        bool plain;
        bool allowed;
    } origins[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true, true},
        {"https://bbs.example.org", "bbs.example.org", true, true},  // behind a TLS proxy
        {"https://bbs.example.org", "bbs.example.org:443", false, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false, false},       // plain http to a TLS server
        {"http://127.0.0.1:3000", "127.0.0.1:8080", true, false},        // another port is another site
        {"http://evil.example:8080", "evil.example:8080", true, false},  // a name it does not answer to
        {"http://localhost:8080", "127.0.0.1:8080", true, false},
        {"null", "127.0.0.1:8080", true, false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", true, false},
    };
    for (const OriginCase& c : origins)
        EXPECT_EQ(h.allows_origin(c.origin, c.host, c.plain), c.allowed) << c.origin << " " << c.host;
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

TEST(WebDevices, RememberedOnDiskAsHashesAndForgotten) {
    ASSERT_GE(sodium_init(), 0);
    char dir[] = "/tmp/sumbrel-web-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = web::devices_path(std::string(dir) + "/web.json");
    EXPECT_EQ(path, std::string(dir) + "/web-devices.json");
    auto now = web::WallClock::now();
    std::string error;
    web::Devices server(path);
    std::string phone = server.add(now, 30, "203.0.113.1", "Phone\x1b[2J browser", &error);
    ASSERT_EQ(phone.size(), 64u) << error;
    std::string tablet = server.add(now, 99, "203.0.113.2", "", &error);  // at most 30 days
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(phone), std::string::npos) << "the token itself is on disk";
    // Another server (a restart) knows it from the file.
    web::Devices again(path);
    EXPECT_TRUE(again.alive(phone, now + std::chrono::hours(24 * 29)));
    EXPECT_FALSE(again.alive(tablet, now + std::chrono::hours(24 * 30) + std::chrono::seconds(1)));
    EXPECT_FALSE(again.alive(std::string(64, '0'), now));
    std::vector<web::Device> list;
    ASSERT_TRUE(again.list(&list, &error)) << error;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].agent, "Phone?[2J browser");  // nothing for a terminal to act on
    // Forgotten by another process: the running one notices.
    size_t n = 0;
    ASSERT_TRUE(web::Devices(path).forget_all(&n, &error)) << error;
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(server.alive(phone, now));
    // A file others may read is believed no more.
    std::string third = server.add(now, 1, "", "", &error);
    ASSERT_FALSE(third.empty()) << error;
    ::chmod(path.c_str(), 0644);
    EXPECT_FALSE(web::Devices(path).alive(third, now));
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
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

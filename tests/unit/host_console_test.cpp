// The sysop's console socket on a bare emulated PC: a console that takes
// nothing never holds up the door nor the other consoles and is sent the
// newest screen when it reads again; each console's keys are decoded on
// their own; the shell gets the consoles' bytes as they came.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/emu/console.h"
#include "platform/emu/keyboard.h"
#include "platform/emu/machine.h"
#include "platform/emu/video.h"
#include "platform/host/sysop/attach.h"
#include "platform/host/sysop/console_server.h"

namespace {

using host::ConsoleServer;

class QuietWiring : public emu::Wiring {
public:
    void service(emu::Machine&) override {}
    void idle(emu::Machine&, emu::Nanos) override {}
    void console_byte(uint8_t) override {}
};

struct Door {
    QuietWiring wiring;
    emu::Machine m{&wiring};
    emu::Video& video;
    emu::Console& console;
    emu::Keyboard& keyboard;
    std::string dir;
    std::string path;
    ConsoleServer server;

    Door()
        : video(m.add_part<emu::Video>(m)),
          console(m.add_part<emu::Console>(m)),
          keyboard(m.add_part<emu::Keyboard>(m)) {
        m.video = &video;
        m.console = &console;
        m.keyboard = &keyboard;
        char tmpl[] = "/tmp/sumbrel-console-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/door.sock";
        std::string error;
        EXPECT_TRUE(server.open(path, &error)) << error;
    }
    ~Door() {
        server.end("");
        ::rmdir(dir.c_str());
    }
    void print(const std::string& s) {
        for (unsigned char c : s) console.write(c);
    }
    // A console connected and taken in by the door.
    int attach() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int before = server.consoles();
        server.service(0);
        EXPECT_EQ(server.consoles(), before + 1);
        return fd;
    }
    // What the door has read from the consoles, once it has had the chance.
    void look(emu::Nanos now) {
        std::vector<pollfd> fds;
        server.add_fds(fds);
        ::poll(fds.data(), fds.size(), 1000);  // the bytes a test has just sent are there
        server.service(now);
    }
};

// Every whole message a console has been sent so far (none is cut short).
std::vector<host::MessageReader::Message> messages_received(int fd) {
    host::MessageReader reader;
    char buf[65536];
    size_t total = 0, used = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reader.feed(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    std::vector<host::MessageReader::Message> got;
    while (auto m = reader.next()) {
        used += host::MESSAGE_HEADER + m->payload.size();
        got.push_back(*m);
    }
    EXPECT_EQ(used, total) << "a message cut short";
    return got;
}

// The frames among them.
std::vector<host::Frame> frames_received(int fd) {
    std::vector<host::Frame> frames;
    for (const auto& m : messages_received(fd)) {
        if (m.type != 'F') continue;
        host::Frame f;
        EXPECT_TRUE(host::decode_frame(m.payload, &f));
        frames.push_back(f);
    }
    return frames;
}

bool same_screen(const host::Frame& a, const host::Frame& b) {
    return std::memcmp(a.chars, b.chars, sizeof a.chars) == 0 && std::memcmp(a.attrs, b.attrs, sizeof a.attrs) == 0 &&
           a.cursor_row == b.cursor_row && a.cursor_col == b.cursor_col && a.cursor_hidden == b.cursor_hidden;
}

TEST(HostConsole, StuckConsoleHoldsUpNothingAndGetsTheNewestScreen) {
    Door door;
    int stuck = door.attach();
    int live = door.attach();
    constexpr int CHANGES = 300;
    int live_frames = 0;
    for (int i = 0; i < CHANGES; ++i) {
        door.print("line " + std::to_string(i) + "\r\n");
        door.server.draw(door.video);  // never waits for the stuck console
        door.server.service(0);
        std::vector<host::Frame> got = frames_received(live);
        ASSERT_EQ(got.size(), 1u) << "change " << i;
        EXPECT_TRUE(same_screen(got.back(), host::frame_of(door.video)));
        ++live_frames;
    }
    EXPECT_EQ(live_frames, CHANGES);
    // The stuck console now reads: what it was sent is whole frames, far
    // fewer than were drawn, and once it has taken them all the last is
    // the screen as it is now.
    std::vector<host::Frame> got;
    for (int round = 0; round < 16; ++round) {
        std::vector<host::Frame> more = frames_received(stuck);
        got.insert(got.end(), more.begin(), more.end());
        door.server.service(0);
    }
    ASSERT_FALSE(got.empty());
    // (What its socket held, the one queued, the newest.)
    EXPECT_LT(got.size(), static_cast<size_t>(CHANGES / 10)) << got.size();
    EXPECT_TRUE(same_screen(got.back(), host::frame_of(door.video)));
    ::close(stuck);
    ::close(live);
}

TEST(HostConsole, EachConsolesKeysAreDecodedOnTheirOwn) {
    Door door;
    int a = door.attach();
    int b = door.attach();
    // Console a's Ctrl-F10 (ESC [ 21;5~) arrives in two pieces, with console
    // b's "x" between them.
    const struct {
        int fd;
        const char* bytes;
    } sends[] = {{a, "\x1b[21"}, {b, "x"}, {a, ";5~"}};
    emu::Nanos now = 0;
    for (const auto& s : sends) {
        ASSERT_EQ(::send(s.fd, s.bytes, std::strlen(s.bytes), 0), static_cast<ssize_t>(std::strlen(s.bytes)));
        door.look(now);
        door.server.take_keys(door.keyboard, now);
        now += 1000000;  // 1 ms: well inside the lone-ESC timeout
    }
    std::vector<uint16_t> keys;
    uint16_t w;
    while (door.keyboard.pop(&w)) keys.push_back(w);
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x2D78, 0x6700}));

    // The shell's keys: the bytes as typed, from any console.
    ASSERT_EQ(::send(b, "ls\r", 3, 0), 3);
    door.look(now);
    uint8_t raw[16];
    int n = door.server.read_raw(raw, sizeof raw);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(n > 0 ? n : 0)), "ls\r");
    ::close(a);
    ::close(b);
}

// A console that opens with the mark sends key messages: each word goes
// into the keyboard as it is, however the messages are cut and however long
// the door took between reads, so an Esc and the text "[15~" after it stay
// five keys and never make F5. A terminal console beside it still has its
// bytes decoded.
TEST(HostConsole, KeyMessagesGoIntoTheKeyboardAsTheyAre) {
    Door door;
    int web = door.attach();
    int term = door.attach();
    std::string stream(1, static_cast<char>(host::KEY_MESSAGES_MARK));
    for (uint16_t w : {0x011B, 0x1A5B, 0x0231, 0x0635, 0x297E}) stream += host::key_message(w);
    stream += host::console_message('Z', "later");  // a type the door does not know: skipped
    stream += host::console_message('K', "\x3F");   // not a key word's size: skipped
    stream += host::key_message(0x1C0D);
    emu::Nanos now = 0;
    for (size_t at = 0; at < stream.size(); at += 2) {
        std::string piece = stream.substr(at, 2);
        ASSERT_EQ(::send(web, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
        if (at == 6) {
            ASSERT_EQ(::send(term, "\x1b[21~", 5, 0), 5);
        }
        door.look(now);
        door.server.take_keys(door.keyboard, now);
        now += 10 * host::ESC_TIMEOUT;  // the door late at every read
    }
    std::vector<uint16_t> keys;
    uint16_t w;
    while (door.keyboard.pop(&w)) keys.push_back(w);
    std::vector<uint16_t> from_web;
    for (uint16_t k : keys)
        if (k != 0x4400) from_web.push_back(k);  // the terminal's F10
    EXPECT_EQ(from_web, (std::vector<uint16_t>{0x011B, 0x1A5B, 0x0231, 0x0635, 0x297E, 0x1C0D}));
    EXPECT_EQ(keys.size(), from_web.size() + 1);

    // The shell: the keys' characters as a terminal would type them, CP437
    // as UTF-8; a key without a character (F1) gives nothing.
    std::string shell;
    for (uint16_t k : {0x266C, 0x1F73, 0x3B00, 0x0082, 0x1C0D}) shell += host::key_message(k);
    ASSERT_EQ(::send(web, shell.data(), shell.size(), 0), static_cast<ssize_t>(shell.size()));
    door.look(now);
    uint8_t raw[16];
    int n = door.server.read_raw(raw, sizeof raw);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(n > 0 ? n : 0)), "ls\xc3\xa9\r");
    ::close(web);
    ::close(term);
}

}  // namespace

// A console hears the protocol's version first, then that the door takes
// key messages, then who is on the node, then the screen; each change of the node's state follows at once, and a
// console that fell behind gets the newest state, not every one between.
TEST(HostConsole, VersionThenNodeStateThenTheScreenAndEachChangeAfter) {
    Door door;
    host::NodeState s;
    s.node = 2;
    s.caller = "Robert'); DROP TABLE calls;--";
    s.activity = host::NodeActivity::Menu;
    door.server.set_node_state(s);
    door.print("hello");
    door.server.draw(door.video);
    int fd = door.attach();
    door.server.draw(door.video);
    auto got = messages_received(fd);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].type, 'V');
    EXPECT_EQ(host::decode_version(got[0].payload), host::CONSOLE_PROTOCOL_VERSION);
    EXPECT_EQ(got[1].type, 'K');
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].type, 'N');
    EXPECT_EQ(host::decode_node_state(got[2].payload), s);
    EXPECT_EQ(got[3].type, 'F');

    s.activity = host::NodeActivity::Paging;
    s.topic = "help";
    s.page_ends = 1234;
    door.server.set_node_state(s);
    door.server.set_node_state(s);  // unchanged: nothing more is sent
    got = messages_received(fd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(host::decode_node_state(got[0].payload), s);

    // Behind: a frame fills its queue, then three states come; once it
    // reads, only the last of them follows the frame.
    for (int i = 0; i < 50; ++i) {
        door.print(" world " + std::to_string(i) + "\r\n");
        door.server.draw(door.video);
    }
    for (int minutes : {30, 29, 28}) {
        s.minutes_left = minutes;
        door.server.set_node_state(s);
    }
    std::vector<host::NodeState> states;
    for (int round = 0; round < 8; ++round) {
        for (const auto& m : messages_received(fd))
            if (m.type == 'N') states.push_back(*host::decode_node_state(m.payload));
        door.server.service(0);
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().minutes_left, 28);
    EXPECT_EQ(states.size(), 1u);
    ::close(fd);
}

// A tcp-listen door before its caller: the consoles are served while the
// line waits (the version, the node waiting, no frame), a ninth is refused
// as ever, and the wait ends when the line's socket is readable.
TEST(HostConsole, ServedWhileTheLineWaitsForItsCaller) {
    Door door;
    host::NodeState s;
    s.activity = host::NodeActivity::Waiting;
    s.line = "tcp-listen";
    door.server.set_node_state(s);
    int caller[2];
    ASSERT_EQ(::pipe(caller), 0);
    std::vector<std::vector<host::MessageReader::Message>> heard;
    std::thread consoles([&] {
        std::vector<int> fds;
        for (int i = 0; i < ConsoleServer::MAX_CONSOLES + 1; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, door.path.c_str(), sizeof a.sun_path - 1);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            // Taken in (or refused) while the line waits: the first message
            // comes without the test's help.
            struct pollfd p = {fd, POLLIN, 0};
            // (The version, 'K' and the state go in one write.)
            EXPECT_EQ(::poll(&p, 1, 5000), 1) << "console " << i;
            heard.push_back(messages_received(fd));
            fds.push_back(fd);
        }
        EXPECT_EQ(::write(caller[1], "c", 1), 1);  // the caller comes
        for (int fd : fds) ::close(fd);
    });
    EXPECT_TRUE(door.server.wait_serving(caller[0]));
    consoles.join();
    ASSERT_EQ(heard.size(), static_cast<size_t>(ConsoleServer::MAX_CONSOLES + 1));
    for (int i = 0; i < ConsoleServer::MAX_CONSOLES; ++i) {
        ASSERT_EQ(heard[i].size(), 3u) << "console " << i;
        EXPECT_EQ(heard[i][0].type, 'V');
        EXPECT_EQ(heard[i][1].type, 'K');
        EXPECT_EQ(heard[i][2].type, 'N');
        EXPECT_EQ(host::decode_node_state(heard[i][2].payload), s);
    }
    ASSERT_EQ(heard.back().size(), 1u);
    EXPECT_EQ(heard.back()[0].type, 'R');
    EXPECT_NE(heard.back()[0].payload.find("8 consoles are attached already"), std::string::npos);
    ::close(caller[0]);
    ::close(caller[1]);
}

// A client of this sumbrel meets a door that speaks a newer protocol: it
// ends the console with one line that says so and takes nothing of what
// follows, not even a node state it could read; a door of its own version
// is read as ever.
TEST(ConsoleClient, ANewerDoorIsRefusedInOneLineAndNothingAfterIsRead) {
    char tmpl[] = "/tmp/sumbrel-client-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/door.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 2), 0);
    host::NodeState s;
    s.node = 5;
    s.caller = "JANE";
    for (int version : {host::CONSOLE_PROTOCOL_VERSION + 1, host::CONSOLE_PROTOCOL_VERSION}) {
        SCOPED_TRACE(version);
        host::ConsoleClient client;
        std::string why;
        ASSERT_TRUE(client.connect(path, &why)) << why;
        int door = ::accept(listener, nullptr, nullptr);
        std::string sent = host::console_message('V', "sumbrel-console " + std::to_string(version)) +
                           host::console_message('N', host::encode_node_state(s));
        ASSERT_EQ(::send(door, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        pollfd p = {client.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        host::ConsoleClient::Update u = client.read();
        if (version > host::CONSOLE_PROTOCOL_VERSION) {
            EXPECT_TRUE(u.ended);
            EXPECT_TRUE(client.refused());
            EXPECT_EQ(client.last_line(), host::newer_door_line(version));
            EXPECT_NE(client.last_line().find("protocol " + std::to_string(version)), std::string::npos);
            EXPECT_FALSE(client.node().has_value()) << "the node state after a newer version was read";
        } else {
            EXPECT_FALSE(u.ended);
            ASSERT_TRUE(client.node().has_value());
            EXPECT_EQ(*client.node(), s);
        }
        ::close(door);
    }
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

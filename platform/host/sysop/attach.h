// `sumbrel attach PATH`: the sysop's console of a running door, shown in
// this terminal. The door's frames (console_server.h) are drawn with the
// door's own Terminal and ScreenRenderer, so the screen looks as it does on
// the door's terminal; the keys typed are sent to the door as the terminal
// sends them, where its key decoder turns them into the PC's keys. Ctrl-]
// detaches: the terminal is restored and the door runs on.
//
// The pieces are shared with `sumbrel wfc` (wfc.h), whose node spy is this
// same console in its own screen: ConsoleClient is one door's console as a
// client reads it, attach_console() the loop that shows it and sends it the
// keys.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/screen_render.h"
#include "platform/host/sysop/console_protocol.h"

namespace host {

class Terminal;

// The detach key: Ctrl-] (1Dh), which no hot key of the door uses.
constexpr unsigned char DETACH_KEY = 0x1D;

// One door's console, as its client reads it. The socket never blocks: a
// door that has stopped reading its console holds up nothing here.
class ConsoleClient {
public:
    ConsoleClient() = default;
    ~ConsoleClient() { close(); }
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    // Connects to the console at `path`. False with the reason in one line
    // (no socket there, no door running there, permission denied...) in
    // *why; `refused` is then true when a door has been reached at all.
    bool connect(const std::string& path, std::string* why);
    int fd() const { return fd_; }

    // What one read() brought.
    struct Update {
        bool frame = false;  // a new frame (only the newest of those read is kept)
        bool state = false;  // a new node state
        bool bell = false;
        bool ended = false;  // the door ended, refused the console or is gone
    };
    // Reads what has come, without waiting, and takes its messages.
    Update read();
    // Sends the sysop's key bytes. A door whose console is full is given a
    // moment (KEY_SEND_WAIT_MS), never more: what it cannot take then is
    // dropped and false returned.
    bool send_keys(const uint8_t* bytes, size_t n);
    static constexpr int KEY_SEND_WAIT_MS = 200;

    const Frame& frame() const { return frame_; }
    const std::optional<NodeState>& node() const { return node_; }
    // The protocol version the door named; 0 until its 'V' has come.
    int version() const { return version_; }
    bool ended() const { return ended_; }
    // Once ended: the door's last line (or why the console is over) and
    // whether the door refused this console (or this sumbrel refused it).
    const std::string& last_line() const { return last_line_; }
    bool refused() const { return refused_; }

    void close();

    // Hears every node state read, with the one before it (none for the
    // first): a client that keeps a history of the node, such as the wfc's
    // missed pages, sees each change even when several come in one read.
    std::function<void(const std::optional<NodeState>& before, const NodeState& after)> on_state;

private:
    int fd_ = -1;
    MessageReader reader_;
    Frame frame_ = blank_frame();
    std::optional<NodeState> node_;
    int version_ = 0;
    bool ended_ = false;
    bool refused_ = false;
    std::string last_line_;
};

// How attach_console() ended.
enum class AttachEnd { Detached, DoorEnded, TerminalGone };

// What another tool watches while one of its consoles is attached (the
// wfc's other nodes): descriptors added to each wait, and a call after it.
struct AttachCompanion {
    std::function<void(std::vector<pollfd>&)> add_fds;
    std::function<void(const std::vector<pollfd>& fds, size_t first)> woke;  // fds[first...] are its own
};

// Shows `console` in `term` and sends it every key typed until the detach
// key or the door's end. The footer names the node and what it does once the
// door has said, else `hint`; `detach_words` ends it ("Ctrl-] detaches").
// `first_keys` are sent at once (the wfc's answer: Ctrl-F10).
AttachEnd attach_console(Terminal& term, ConsoleClient& console, const std::string& hint,
                         const std::string& detach_words, const std::string& first_keys = "",
                         const AttachCompanion* companion = nullptr);

// Runs the console until it is detached or the door ends. Returns 0 then
// (after the door's last line), 1 when the console could not be reached or
// the door refused it, 2 when standard input or output is no terminal.
int run_attach(const char* path);

}  // namespace host

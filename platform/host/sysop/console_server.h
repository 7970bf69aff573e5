// The sysop's console socket: the door's local screen and keyboard served
// on a Unix-domain stream socket (SUMBREL_CONSOLE=PATH), for `sumbrel
// attach PATH` to show in another terminal, whether or not the door has a
// terminal of its own.
//
// Safety. The socket is made with mode 0600 in a directory owned by the
// door's user (or root) that no one else may write, so no other user can
// put a file of their own at PATH or take the name away. Every connection's
// peer credentials (SO_PEERCRED) are checked as well: only the door's own
// user and root are let in, since the console's keys run the sysop's shell
// (F5). A socket file left by a door that died (connect() is refused) is
// replaced; one that a live door answers is left alone and the console is
// refused.
//
// The protocol's messages are in console_protocol.h. Whole frames rather
// than changed cells go to a console: it draws them with the door's own
// ScreenRenderer, which sends its terminal only the changed cells, and a
// console that was too slow for a frame simply gets the next one, which is
// complete in itself. The node's state is small and goes to every console
// at each change, the newest only when one has fallen behind.
//
// Nothing blocks the door: every socket is non-blocking, and a console
// whose earlier frame is still queued gets no new one until it has taken
// that one (the newest frame is then sent; the frames between are dropped).
// A door with no console attached does what it does without one: nothing
// but the listening socket is added to its poll.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/emu/machine.h"
#include "platform/host/consoles.h"
#include "platform/host/key_decoder.h"
#include "platform/host/screen_render.h"
#include "platform/host/sysop/console_protocol.h"
#include "platform/host/system.h"

namespace emu {
class Keyboard;
class Video;
}  // namespace emu

namespace host {

// A user a console lets in: the door's own, or root.
bool console_user_allowed(uid_t uid);
// A directory a console socket may live in: it exists, and only its owner
// (the door's user or root) may write it. Else false with the reason in
// one line. The door's console and the sysop's tools that list consoles
// (`sumbrel wfc`) use this one check.
bool console_directory_safe(const std::string& dir, std::string* why);
// The console sockets in `dir` that the sysop's tools may list: sockets
// (not followed through a link) of the tool's own user or root, by name,
// with their inodes, so a tool can tell another door's socket under the
// same name. The directory itself is console_directory_safe's to judge.
struct ConsoleSocket {
    std::string name;
    ino_t ino;
};
std::vector<ConsoleSocket> console_sockets(const std::string& dir);

class ConsoleServer : public Consoles {
public:
    ConsoleServer() = default;
    ~ConsoleServer() override;
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Serves the console at `path`. On failure returns false with a
    // one-line reason in *error, and nothing at `path` or in its directory
    // has been changed.
    bool open(const std::string& path, std::string* error);
    bool is_open() const override { return listen_fd_ >= 0; }

    // Descriptors to wait on: the listening socket, every console's input
    // while its key queue has room, its output while some is queued.
    void add_fds(std::vector<pollfd>& fds) const;
    // The same as the wiring waits on them (system.h).
    void add_waits(std::vector<Waitable>& waits) const override;
    // When time alone must bring a console's key (a lone ESC), or NEVER.
    emu::Nanos next_deadline() const override;

    // Takes new consoles, sends queued output, notices consoles gone.
    // known_quiet: a poll on every descriptor has just timed out.
    void service(emu::Nanos now, bool known_quiet = false) override;
    // Consoles' keys (decoded, or as their key messages give them) into the
    // BIOS keyboard buffer while it has room.
    void take_keys(emu::Keyboard& keyboard, emu::Nanos now) override;
    // Reads the consoles' keys and throws them away (no door is running to
    // take them yet), noticing consoles that have gone.
    void drop_keys(emu::Nanos now);
    // Waits until `fd` is readable (a tcp-listen line's listening socket
    // before its caller comes), serving the consoles meanwhile: they are
    // taken and refused as ever, hear the node's state and see a blank
    // screen. Returns false only when poll() itself fails.
    bool wait_serving(int fd);
    // The consoles' bytes undecoded (for the shell): up to `room` bytes,
    // 0 when none has come. A console that sends key messages gives each
    // key's character (CP437 as UTF-8); keys without one are dropped.
    int read_raw(uint8_t* buffer, int room) override;

    // Brings every console up to date with the screen (nothing is sent
    // when nothing changed since the last frame).
    void draw(const emu::Video& video) override;
    void bell();
    // The node's state (console_protocol.h): sent to every console now, and
    // to each new one after the version. Nothing is sent when it is the
    // state last sent.
    void set_node_state(const NodeState& state);
    // The door has ended: each console gets `line` and is closed, the socket
    // is removed. Waits at most END_WAIT_MS in all for slow consoles.
    void end(const std::string& line);

    int consoles() const { return static_cast<int>(consoles_.size()); }

    static constexpr int MAX_CONSOLES = 8;
    // A console holds at most a frame and a few small messages in its queue.
    static constexpr size_t QUEUE_LIMIT = 2 * FRAME_BYTES;
    static constexpr int END_WAIT_MS = 500;

private:
    struct Console {
        int fd = -1;
        std::string out;   // queued, from out_at on
        size_t out_at = 0;
        bool stale = true;  // has not been sent the newest frame
        bool state_stale = false;  // has not been sent the newest node state
        ConsoleInput input;
        bool readable = false;  // the last look found input (or its end) to read
        bool gone = false;
    };

    void accept_consoles();
    void queue(Console& c, const std::string& bytes);
    void send_queued(Console& c);
    void read_keys(Console& c, emu::Nanos now);
    int shell_keys(Console& c, uint8_t* buffer, int room);
    void drop_gone();
    void close_all();

    int listen_fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<std::unique_ptr<Console>> consoles_;
    std::string frame_;  // the newest frame's message
    std::string state_;  // the newest node state's message, or empty
    NodeState state_sent_;
    bool frame_known_ = false;
    uint32_t frame_changes_ = 0;
    int frame_row_ = 0, frame_col_ = 0;
    bool frame_hidden_ = false;
    std::vector<pollfd> poll_;  // kept for service()'s look
    mutable std::vector<pollfd> waits_scratch_;  // and for add_waits, at every sleep
};

}  // namespace host

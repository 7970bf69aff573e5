// The sysop's console protocol: what a door serves on its console socket
// (SUMBREL_CONSOLE=PATH, console_server.h) and what every client of it
// (`sumbrel attach`, `sumbrel wfc`, `sumbrel web`) reads. Its messages are
// defined here and nowhere else, and every client reads them through the
// one decoder below.
//
// A message is one type byte, a 16-bit length (high byte first) and the
// payload. The door sends:
//   'V'  first on every connection: "sumbrel-console N", N the protocol's
//        version (CONSOLE_PROTOCOL_VERSION). A client that knows an older
//        version refuses the console in one line rather than misread it.
//        A door from before versions sent no 'V'; such a door is version 1.
//   'N'  the node's state, at once after 'V' and again at every change:
//        one JSON object (UTF-8) with
//          node          the node number (DOOR.SYS)
//          caller        the caller's name as the status line shows it
//          level         the security level
//          minutes_left  the caller's minutes left, as the door counts them
//          line          the line's kind: serial, tcp-listen, tcp, fd,
//                        stdio or local
//          peer          the caller's address ("ADDR:PORT") or null
//          started       when the call started (Unix seconds)
//          state         waiting (a tcp-listen door before its caller came),
//                        menu, paging, chat, shell or ended
//          since         when that state began (Unix seconds)
//          topic         while paging: the caller's topic, "" when none
//          page_ends     while paging: when the page runs out (Unix seconds,
//                        the door's count with the bell on; Ctrl-X shortens it)
//          exit_code     once ended: the door's exit status (0-255)
//          end_reason    once ended: normal, refused, carrier-lost, time-up,
//                        inactive, thrown-out or failed
//          last_page     once a page of the call has ended: its outcome
//                        (answered, aborted, unanswered or hangup)
//        Keys a client does not know are ignored; new ones may be added
//        without a new version.
//   'F'  a frame: the 80x25 characters (CP437), then the attributes, then
//        the cursor's row, column and hidden flag (FRAME_BYTES in all)
//   'B'  the bell (no payload)
//   'M'  the door has ended: a last line saying how (its exit code); the
//        door closes the connection after it
//   'R'  the console is refused: a line saying why, then the close
//   'K'  (no payload) at once after 'V': this door takes key messages
//        (below). A door that sends anything else first takes none.
// A client skips a message type it does not know, so a door that adds a
// message keeps its version and its older clients.
//
// A client sends one of two kinds of input, chosen by its first byte:
// - the bytes its terminal sends, as they come (`sumbrel attach` and `sumbrel
//   wfc`: the sysop's own terminal is trusted); the door decodes them with a
//   KeyDecoder of that connection's own;
// - key messages (`sumbrel web`), to a door that said 'K': the client opens with the
//   byte KEY_MESSAGES_MARK (FFh, which no UTF-8 terminal sends and the key
//   decoder drops) and sends nothing but messages from then on, in the form
//   above:
//     'K'  a key: the BIOS key word (scan code, then character: two bytes),
//          which the door puts into the PC's keyboard as it is. No decoder
//          and no timing is involved, so no split or delay of the bytes can
//          make one key into another.
//   The door skips a message type it does not know, and a 'K' that is not
//   two bytes. A client sends key messages only to a door that said 'K':
//   an older door would read them as a terminal's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/host/key_decoder.h"
#include "platform/host/screen_render.h"

namespace host {

constexpr int CONSOLE_PROTOCOL_VERSION = 2;
constexpr uint8_t KEY_MESSAGES_MARK = 0xFF;
constexpr size_t FRAME_BYTES = 2 * FRAME_ROWS * FRAME_COLUMNS + 3;
constexpr size_t MESSAGE_HEADER = 3;

// The message's bytes, header included.
std::string console_message(char type, const std::string& payload);
std::string encode_frame(const Frame& f);
// False when `payload` is not a frame's size; cursor values are clamped.
bool decode_frame(const std::string& payload, Frame* f);

// The 'V' message's payload for this version.
std::string version_payload();
// The version a 'V' payload names; 0 when it is not one.
int decode_version(const std::string& payload);
// The one line a client gives for a door whose version is newer than this
// sumbrel's, rather than misread what follows.
std::string newer_door_line(int version);

// What a node's door is doing.
enum class NodeActivity { Waiting, Menu, Paging, Chat, Shell, Ended };
const char* activity_name(NodeActivity a);

// The node's state, as the 'N' message carries it.
struct NodeState {
    int node = 0;
    std::string caller;  // UTF-8
    int level = 0;
    int minutes_left = 0;
    std::string line = "local";
    std::string peer;  // empty: none known
    int64_t started = 0;
    NodeActivity activity = NodeActivity::Menu;
    int64_t since = 0;
    std::string topic;
    int64_t page_ends = 0;
    int exit_code = 0;
    std::string end_reason;
    std::string last_page;  // empty: no page has ended yet

    bool operator==(const NodeState&) const = default;
};
std::string encode_node_state(const NodeState& s);
// What the door is doing and for how long, in a few words for a hint row
// or a list: "menu 1:05", "paging 0:12, 28 s left", "ended: exit 157,
// carrier-lost". `now` in Unix seconds.
std::string describe_activity(const NodeState& s, int64_t now);
// Nothing when the payload is no JSON object; missing keys keep defaults.
std::optional<NodeState> decode_node_state(const std::string& payload);

// Reads messages out of a console's byte stream as it comes in pieces.
class MessageReader {
public:
    struct Message {
        char type;
        std::string payload;
    };
    void feed(const char* bytes, size_t n) { in_.append(bytes, n); }
    // The next whole message, or nothing until more has come.
    std::optional<Message> next();

private:
    std::string in_;
    size_t at_ = 0;
};

// A key message ('K') for BIOS key word `word`, header included.
std::string key_message(uint16_t word);

// What the door makes of one client's input: the first byte chooses
// terminal bytes or key messages (above), and either way the result is key
// words. Pure: the caller reads the socket and supplies the time.
class ConsoleInput {
public:
    // Every byte yields at most one key in either kind, so feeding at most
    // room() bytes never loses one.
    static constexpr int QUEUE_KEYS = KeyDecoder::QUEUE_KEYS;

    void feed(const uint8_t* bytes, size_t count, emu::Nanos now);
    // Time has reached `now` (a terminal's lone ESC; nothing for messages).
    void advance(emu::Nanos now);
    emu::Nanos deadline() const;
    bool pop(uint16_t* word);
    int waiting() const;
    int room() const;
    // Whether this client sends terminal bytes, deciding it by `first`, the
    // next byte it sends, if nothing has decided it yet. For the shell, which
    // takes a terminal's bytes as they are.
    bool terminal_bytes(uint8_t first);
    bool messages() const { return kind_ == Kind::Messages; }

private:
    enum class Kind { Unknown, Terminal, Messages };
    Kind kind_ = Kind::Unknown;
    KeyDecoder decoder_;
    MessageReader reader_;
    uint16_t queue_[QUEUE_KEYS] = {};
    int head_ = 0, count_ = 0;
};

}  // namespace host

// `sumbrel wfc [--log PATH] [DIR]`: the sysop's waiting-for-caller screen.
// Every door of the board serves its console in DIR (SUMBREL_CONSOLE=
// DIR/nodeN); the wfc is a client of each of them and shows one line per
// node: its number, the caller, what the door is doing and for how long,
// the minutes left. A paging node stands out in white on red with its
// count-down, and the bell rings once as its page starts. A door that ends
// takes its line with it; a new door's socket shows up within a second
// (inotify on DIR, and a look at DIR every second). Below the nodes: the
// last calls and the pages nobody answered, from the call log when there
// is one (--log PATH, else SUMBREL_LOG), else the missed pages this wfc
// has seen itself.
//
// Keys: a node's number, or the arrows and Enter, spy on that node: its
// screen and every hot key, as `sumbrel attach` has them (attach.h);
// Ctrl-] comes back to the list. A answers the page that rings longest:
// spies on its node and sends the door Ctrl-F10 at once. q quits.
//
// Safety: a DIR that others may write is refused in one line (the console
// server's own check); only sockets of the wfc's own user (or root), whose
// door answers as that user, are listed. Every socket is non-blocking, and
// a door never waits for the wfc: the door drops frames for a console that
// reads slowly. A socket whose door does not answer (connect refused, or no
// version within NO_ANSWER_MS) is shown as gone and tried again at the next
// look, never waited on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/screen_render.h"
#include "platform/host/sysop/console_protocol.h"

namespace host {

// What the wfc shows from the call log; open_wfc_log() fills it from the
// log's own reader (call_log.h).
struct WfcLogCall {
    int node = 0;
    std::string caller;   // UTF-8
    int64_t started = 0;  // Unix seconds
    int64_t ended = 0;    // 0: still on
    int exit_code = 0;
    std::string end_reason;
};
struct WfcMissedPage {
    int node = 0;
    std::string caller;
    int64_t started = 0;
    std::string topic;
    std::string outcome;  // aborted, unanswered or hangup
};
class WfcLog {
public:
    virtual ~WfcLog() = default;
    // The latest `calls` calls and `pages` missed pages, newest first.
    // False with a one-line reason when the log cannot be read now.
    virtual bool read(int calls, int pages, std::vector<WfcLogCall>* out_calls, std::vector<WfcMissedPage>* out_pages,
                      std::string* why) = 0;
};
// The call log at `path` (call_log.h) for the wfc; one that cannot be read
// yet is tried again at each read.
std::unique_ptr<WfcLog> open_wfc_log(const std::string& path);

// The directory every node of a board serves its console in, unless told:
// $XDG_RUNTIME_DIR/sumbrel, or /run/user/UID/sumbrel without
// XDG_RUNTIME_DIR. The wfc makes it (mode 0700) when it is not there.
std::string default_console_dir();

// One node as the list shows it.
struct WfcNode {
    std::string name;      // the socket's name in DIR
    bool gone = false;     // no door answers there
    std::string why_gone;  // the door's refusal, when it refused the wfc
    bool known = false;    // the door has said its state
    NodeState state;
};

// The list screen, drawn into a frame: the pure half of the wfc, so a test
// can check the cells. `selected` indexes `nodes`; `now` is Unix seconds.
struct WfcView {
    std::string dir;
    std::vector<WfcNode> nodes;
    int selected = 0;
    std::string notice;  // one line above the keys (a refused DIR, a log error), or empty
    bool have_log = false;
    std::string log_note;  // why there is no log to show, or empty
    std::vector<WfcLogCall> calls;
    std::vector<WfcMissedPage> missed;
};
Frame draw_wfc(const WfcView& view, int64_t now);

// Where the list's cells are.
constexpr int WFC_FIRST_NODE_ROW = 2;
constexpr int WFC_NODE_ROWS = 12;
constexpr int WFC_CALL_ROWS = 5;
constexpr int WFC_MISSED_ROWS = 3;
// A paging node's colours (white on red) and a gone node's (dark grey).
constexpr uint8_t WFC_PAGING_ATTR = 0x4F;
constexpr uint8_t WFC_GONE_ATTR = 0x08;

constexpr int NO_ANSWER_MS = 1000;

// Runs the wfc on this terminal until q. Returns 0 then, 1 when DIR is
// refused or cannot be read, 2 when standard input or output is no
// terminal (or the arguments are wrong).
int run_wfc(int argc, char** argv);

}  // namespace host

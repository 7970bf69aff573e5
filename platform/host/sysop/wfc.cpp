// The sysop's waiting-for-caller screen: a client of every node's console.
#include "platform/host/sysop/wfc.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/cp437_utf8.h"
#include "platform/host/key_decoder.h"
#include "platform/host/sysop/attach.h"
#include "platform/host/sysop/call_log.h"
#include "platform/host/sysop/call_log_library.h"
#include "platform/host/sysop/console_server.h"
#include "platform/host/terminal.h"

namespace host {

namespace {

// PC attributes of the list.
constexpr uint8_t TITLE_ATTR = 0x1F;    // bright white on blue
constexpr uint8_t HEADING_ATTR = 0x0B;  // bright cyan
constexpr uint8_t TEXT_ATTR = 0x07;
constexpr uint8_t SELECTED_ATTR = 0x70;  // black on grey
constexpr uint8_t MISSED_ATTR = 0x0C;    // bright red
constexpr uint8_t KEYS_ATTR = 0x70;
constexpr uint8_t NOTICE_ATTR = 0x0E;  // yellow

// Columns of a node's line.
constexpr int COL_NODE = 1, W_NODE = 4;
constexpr int COL_CALLER = 6, W_CALLER = 24;
constexpr int COL_DOING = 31, W_DOING = 32;
constexpr int COL_LEFT = 64, W_LEFT = 5;
constexpr int COL_LINE = 70, W_LINE = 10;

constexpr int CALLS_HEADING_ROW = WFC_FIRST_NODE_ROW + WFC_NODE_ROWS;      // 14
constexpr int MISSED_HEADING_ROW = CALLS_HEADING_ROW + 1 + WFC_CALL_ROWS;  // 20
constexpr int NOTICE_ROW = FRAME_ROWS - 2;
constexpr int KEYS_ROW = FRAME_ROWS - 1;

constexpr size_t MISSED_KEPT = 20;
constexpr int SCAN_MS = 1000;
constexpr int LOG_READ_MS = 2000;
// Digits typed for a node number wait this long for the next digit.
constexpr int DIGITS_MS = 1500;

// The bytes a terminal sends for Ctrl-F10: the door's answer to a page.
constexpr const char* ANSWER_KEYS = "\x1b[21;5~";

constexpr uint16_t KEY_UP = 0x4800, KEY_DOWN = 0x5000;

int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void say(const std::string& line) { std::fprintf(stderr, "sumbrel wfc: %s\n", line.c_str()); }

// Text (UTF-8) into a row of the frame from `col`, `width` cells, padded
// with blanks; characters CP437 lacks are left out.
void put(Frame& f, int row, int col, int width, const std::string& utf8, uint8_t attr) {
    if (row < 0 || row >= FRAME_ROWS) return;
    std::vector<uint8_t> cp;
    Utf8Decoder d;
    d.decode(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), cp);
    for (int i = 0; i < width && col + i < FRAME_COLUMNS; ++i) {
        // A cell is drawn as its glyph, never as a control: names need no
        // more care here than plain_text gave them.
        uint8_t c = static_cast<size_t>(i) < cp.size() ? cp[static_cast<size_t>(i)] : ' ';
        f.chars[row][col + i] = c;
        f.attrs[row][col + i] = attr;
    }
}

void fill_row(Frame& f, int row, uint8_t attr) { put(f, row, 0, FRAME_COLUMNS, "", attr); }

std::string clock_text(int64_t t, const char* format) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (::localtime_r(&tt, &tm) == nullptr || std::strftime(buf, sizeof buf, format, &tm) == 0) return "?";
    return buf;
}

std::string node_doing(const NodeState& s, int64_t now) {
    std::string d = describe_activity(s, now);
    if (s.activity == NodeActivity::Paging && !s.topic.empty()) d += ": " + s.topic;
    return d;
}

}  // namespace

std::string default_console_dir() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && *run == '/') return std::string(run) + "/sumbrel";
    // Where systemd keeps the user's runtime directory: a board's daemon
    // often runs without the variable.
    return "/run/user/" + std::to_string(::geteuid()) + "/sumbrel";
}

namespace {

// The call log's own reader behind the wfc's view of it. A log that is not
// there yet (no door has written it) is tried again at each read.
class CallLogView : public WfcLog {
public:
    explicit CallLogView(std::string path) : path_(std::move(path)) {}
    bool read(int calls, int pages, std::vector<WfcLogCall>* out_calls, std::vector<WfcMissedPage>* out_pages,
              std::string* why) override {
        if (!reader_) reader_ = open_call_log_reader(path_, why);
        if (!reader_) return false;
        CallLogFilter f;
        f.limit = static_cast<size_t>(calls);
        std::vector<LoggedCall> logged;
        if (!reader_->latest_calls(f, &logged, why)) return false;
        f.limit = static_cast<size_t>(pages);
        std::vector<MissedPage> missed;
        if (!reader_->missed_pages(f, &missed, why)) return false;
        // The reader gives them oldest first; the wfc shows the newest first.
        out_calls->clear();
        for (auto it = logged.rbegin(); it != logged.rend(); ++it)
            out_calls->push_back(
                {it->node, it->caller, it->started, it->ended ? it->ended_at : 0, it->exit_code, it->end_reason});
        out_pages->clear();
        for (auto it = missed.rbegin(); it != missed.rend(); ++it)
            out_pages->push_back({it->node, it->caller, it->started, it->topic, it->outcome});
        return true;
    }

private:
    std::string path_;
    std::unique_ptr<CallLogSource> reader_;
};

}  // namespace

std::unique_ptr<WfcLog> open_wfc_log(const std::string& path) { return std::make_unique<CallLogView>(path); }

Frame draw_wfc(const WfcView& v, int64_t now) {
    Frame f = blank_frame();
    f.cursor_hidden = true;
    fill_row(f, 0, TITLE_ATTR);
    put(f, 0, 1, 50, "Sumbrel WFC  " + v.dir, TITLE_ATTR);
    put(f, 0, FRAME_COLUMNS - 20, 19, clock_text(now, "%Y-%m-%d %H:%M:%S"), TITLE_ATTR);
    put(f, 1, COL_NODE, W_NODE, "Node", HEADING_ATTR);
    put(f, 1, COL_CALLER, W_CALLER, "Caller", HEADING_ATTR);
    put(f, 1, COL_DOING, W_DOING, "Doing", HEADING_ATTR);
    put(f, 1, COL_LEFT, W_LEFT, "Left", HEADING_ATTR);
    put(f, 1, COL_LINE, W_LINE, "Line", HEADING_ATTR);

    int count = static_cast<int>(v.nodes.size());
    if (count == 0) put(f, WFC_FIRST_NODE_ROW, COL_NODE, 70, "No door serves a console in " + v.dir, TEXT_ATTR);
    // The list scrolls to keep the selected node in sight.
    int top = v.selected >= WFC_NODE_ROWS ? v.selected - WFC_NODE_ROWS + 1 : 0;
    for (int i = top; i < count && i < top + WFC_NODE_ROWS; ++i) {
        const WfcNode& n = v.nodes[static_cast<size_t>(i)];
        int row = WFC_FIRST_NODE_ROW + i - top;
        bool paging = n.known && !n.gone && n.state.activity == NodeActivity::Paging;
        bool selected = i == v.selected;
        // A paging node stays white on red when selected: the marker shows
        // the selection.
        uint8_t attr = paging ? WFC_PAGING_ATTR : n.gone ? WFC_GONE_ATTR : selected ? SELECTED_ATTR : TEXT_ATTR;
        fill_row(f, row, attr);
        if (selected) f.chars[row][0] = 0x10;  // the PC's right-pointing triangle
        if (n.gone || !n.known) {
            put(f, row, COL_NODE, W_NODE, "?", attr);
            put(f, row, COL_CALLER, W_CALLER, n.name, attr);
            put(f, row, COL_DOING, FRAME_COLUMNS - COL_DOING,
                n.gone ? (n.why_gone.empty() ? "gone: no door answers" : n.why_gone) : "connecting", attr);
            continue;
        }
        const NodeState& s = n.state;
        put(f, row, COL_NODE, W_NODE, s.node > 0 ? std::to_string(s.node) : "?", attr);
        put(f, row, COL_CALLER, W_CALLER, s.caller.empty() ? "-" : s.caller, attr);
        put(f, row, COL_DOING, W_DOING, node_doing(s, now), attr);
        bool on_call = s.activity != NodeActivity::Waiting && s.activity != NodeActivity::Ended;
        put(f, row, COL_LEFT, W_LEFT, on_call ? std::to_string(s.minutes_left) + "m" : "-", attr);
        put(f, row, COL_LINE, W_LINE, s.line, attr);
    }
    if (count > top + WFC_NODE_ROWS)
        put(f, CALLS_HEADING_ROW, FRAME_COLUMNS - 12, 12, "+" + std::to_string(count - top - WFC_NODE_ROWS) + " more",
            HEADING_ATTR);

    put(f, CALLS_HEADING_ROW, 1, 40, "Last calls", HEADING_ATTR);
    if (!v.have_log) {
        put(f, CALLS_HEADING_ROW + 1, 1, 78,
            v.log_note.empty() ? "No call log: set SUMBREL_LOG or give --log PATH" : v.log_note, TEXT_ATTR);
    }
    for (int i = 0; i < WFC_CALL_ROWS && static_cast<size_t>(i) < v.calls.size(); ++i) {
        const WfcLogCall& c = v.calls[static_cast<size_t>(i)];
        int row = CALLS_HEADING_ROW + 1 + i;
        std::string when =
            clock_text(c.started, "%m-%d %H:%M") + "-" + (c.ended ? clock_text(c.ended, "%H:%M") : "     ");
        put(f, row, 1, 8, "node " + std::to_string(c.node), TEXT_ATTR);
        put(f, row, 10, 24, c.caller, TEXT_ATTR);
        put(f, row, 35, 18, when, TEXT_ATTR);
        put(f, row, 54, 25, c.ended ? c.end_reason + ", exit " + std::to_string(c.exit_code) : std::string("on now"),
            TEXT_ATTR);
    }
    put(f, MISSED_HEADING_ROW, 1, 78, v.have_log ? "Pages missed" : "Pages missed (seen by this wfc)", HEADING_ATTR);
    for (int i = 0; i < WFC_MISSED_ROWS && static_cast<size_t>(i) < v.missed.size(); ++i) {
        const WfcMissedPage& p = v.missed[static_cast<size_t>(i)];
        int row = MISSED_HEADING_ROW + 1 + i;
        put(f, row, 1, 11, clock_text(p.started, "%m-%d %H:%M"), MISSED_ATTR);
        put(f, row, 13, 8, "node " + std::to_string(p.node), MISSED_ATTR);
        put(f, row, 22, 24, p.caller, MISSED_ATTR);
        put(f, row, 47, 11, p.outcome, MISSED_ATTR);
        put(f, row, 59, 20, p.topic, MISSED_ATTR);
    }
    // A page rings wherever its node is in the list: the row above the
    // keys names it, white on red, whatever else it would say.
    std::string pages;
    for (const WfcNode& n : v.nodes) {
        if (!n.known || n.gone || n.state.activity != NodeActivity::Paging) continue;
        int64_t left = n.state.page_ends > now ? n.state.page_ends - now : 0;
        pages += (pages.empty() ? "" : ", ") + std::string("node ") + std::to_string(n.state.node) + " " +
                 std::to_string(left) + " s";
    }
    if (!pages.empty()) {
        fill_row(f, NOTICE_ROW, WFC_PAGING_ATTR);
        put(f, NOTICE_ROW, 1, 78, "Ringing: " + pages + "   A answers", WFC_PAGING_ATTR);
    } else if (!v.notice.empty()) {
        put(f, NOTICE_ROW, 1, 78, v.notice, NOTICE_ATTR);
    }
    fill_row(f, KEYS_ROW, KEYS_ATTR);
    put(f, KEYS_ROW, 1, 78, "Node number or ↑↓ Enter: spy (Ctrl-] back)   A: answer the page   q: quit", KEYS_ATTR);
    return f;
}

namespace {

// One socket in DIR and its door.
struct Watched {
    std::string name;
    std::unique_ptr<ConsoleClient> client;  // null while gone
    int64_t connected_ms = 0;
    bool seen = true;       // found at the last look at DIR
    int64_t rung_for = -1;  // the page (its start) the bell has rung for
    ino_t ino = 0;          // the socket file's, at the last look
    bool ended = false;     // its door said it has ended: leaves the list, not tried again
    std::string why_gone;   // a refusal's line, else empty
};

class Wfc {
public:
    Wfc(std::string dir, Terminal& term, std::unique_ptr<WfcLog> log, std::string log_note)
        : dir_(std::move(dir)), term_(term), log_(std::move(log)), log_note_(std::move(log_note)) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0 && ::inotify_add_watch(inotify_, dir_.c_str(),
                                                 IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
            ::close(inotify_);
            inotify_ = -1;
        }
    }
    ~Wfc() {
        if (inotify_ >= 0) ::close(inotify_);
    }

    int run();

private:
    void scan();
    void connect(Watched& w);
    void add_fds(std::vector<pollfd>& fds);
    void woke(const std::vector<pollfd>& fds, size_t first);
    void took(Watched& w);  // reads what its door sent
    void state_changed(Watched& w, const std::optional<NodeState>& before, const NodeState& after);
    void lost(Watched& w);
    void tick();
    void read_log();
    void sort_nodes();
    void remove_ended();  // drops nodes gone from DIR and doors that ended
    WfcView view() const;
    void draw();
    void spy(size_t index, bool answer);
    int find_node(int number) const;
    int ringing() const;
    bool key(uint16_t word);  // false: quit

    std::string dir_;
    Terminal& term_;
    std::unique_ptr<WfcLog> log_;
    std::string log_note_;
    int inotify_ = -1;
    std::vector<std::unique_ptr<Watched>> nodes_;
    Watched* spied_ = nullptr;      // the node attach_console() shows, if any
    std::vector<Watched*> polled_;  // the nodes of add_fds's descriptors, in order
    // Sockets (name, inode) whose doors said they have ended.
    std::vector<std::pair<std::string, ino_t>> ended_;
    std::deque<WfcMissedPage> missed_seen_;
    std::vector<WfcLogCall> log_calls_;
    std::vector<WfcMissedPage> log_missed_;
    std::string notice_;
    size_t selected_ = 0;
    bool chosen_ = false;  // the sysop has moved the selection
    int64_t next_scan_ = 0;
    int64_t next_log_ = 0;
    std::string digits_;
    int64_t digits_until_ = 0;
    bool changed_ = true;
};

void Wfc::connect(Watched& w) {
    auto c = std::make_unique<ConsoleClient>();
    std::string why;
    if (!c->connect(dir_ + "/" + w.name, &why)) {
        w.client.reset();
        return;
    }
    // The door must be this wfc's own user (or root): the socket's owner
    // could be, with a stranger's door answering on it.
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(c->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        !console_user_allowed(cred.uid)) {
        w.client.reset();
        return;
    }
    Watched* at = &w;
    c->on_state = [this, at](const std::optional<NodeState>& before, const NodeState& after) {
        state_changed(*at, before, after);
    };
    w.client = std::move(c);
    w.connected_ms = monotonic_ms();
}

void Wfc::scan() {
    std::string why;
    if (!console_directory_safe(dir_, &why)) {
        // Nothing in a directory others can write is trusted, not even
        // what was listed before.
        if (notice_ != why) changed_ = true;
        notice_ = why;
        for (auto& w : nodes_) w->seen = false;
        remove_ended();
        return;
    }
    if (!notice_.empty()) changed_ = true;
    notice_.clear();
    for (auto& w : nodes_) w->seen = false;
    std::vector<std::pair<std::string, ino_t>> still_ended;
    for (const ConsoleSocket& s : console_sockets(dir_)) {
        // The socket of a door that has ended, not yet removed.
        auto done = std::find(ended_.begin(), ended_.end(), std::make_pair(s.name, s.ino));
        if (done != ended_.end()) {
            still_ended.push_back(*done);
            continue;
        }
        auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& w) { return w->name == s.name; });
        if (it == nodes_.end()) {
            nodes_.push_back(std::make_unique<Watched>());
            nodes_.back()->name = s.name;
            it = nodes_.end() - 1;
            changed_ = true;
        }
        Watched& w = **it;
        w.seen = true;
        if (w.ino != s.ino && &w != spied_) {
            // Another door's socket under the same name.
            w.ino = s.ino;
            w.client.reset();
        }
        // A socket whose door did not answer is tried again now.
        if (!w.client) {
            connect(w);
            if (w.client) changed_ = true;
        }
    }
    ended_ = std::move(still_ended);
    remove_ended();
    sort_nodes();
}

void Wfc::remove_ended() {
    // The selection stays on its node, or on the one after a node removed.
    size_t kept_before = 0;
    // The node being spied on stays until its console has been given back:
    // attach_console() is reading it.
    auto gone = [this](const std::unique_ptr<Watched>& w) { return w.get() != spied_ && (!w->seen || w->ended); };
    for (size_t i = 0; i < nodes_.size(); ++i) {
        bool keep = !gone(nodes_[i]);
        if (keep && i < selected_) ++kept_before;
    }
    size_t before = nodes_.size();
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), gone), nodes_.end());
    if (nodes_.size() == before) return;
    selected_ = kept_before;
    if (selected_ >= nodes_.size()) selected_ = nodes_.empty() ? 0 : nodes_.size() - 1;
    changed_ = true;
}

void Wfc::sort_nodes() {
    const Watched* sel = selected_ < nodes_.size() ? nodes_[selected_].get() : nullptr;
    auto number = [](const Watched& w) {
        if (!w.client || !w.client->node() || w.client->node()->node <= 0) return 1 << 30;
        return w.client->node()->node;
    };
    std::stable_sort(nodes_.begin(), nodes_.end(), [&](const auto& a, const auto& b) {
        int na = number(*a), nb = number(*b);
        return na != nb ? na < nb : a->name < b->name;
    });
    selected_ = 0;
    // Until the sysop moves it, the selection stays on the first node.
    if (!chosen_) return;
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].get() == sel) selected_ = i;
}

void Wfc::add_fds(std::vector<pollfd>& fds) {
    polled_.clear();
    if (inotify_ >= 0) fds.push_back({inotify_, POLLIN, 0});
    for (auto& w : nodes_) {
        if (!w->client) continue;
        fds.push_back({w->client->fd(), POLLIN, 0});
        polled_.push_back(w.get());
    }
}

void Wfc::lost(Watched& w) {
    // A door that ended said so and removed its socket; one that died left
    // its socket behind, which the next look at DIR shows as gone.
    const std::optional<NodeState>& s = w.client->node();
    if (s && s->activity == NodeActivity::Paging)
        missed_seen_.push_front({s->node, s->caller, s->since, s->topic, "hangup"});
    w.ended = !w.client->last_line().empty() && !w.client->refused();
    w.why_gone = w.client->refused() ? w.client->last_line() : "";
    w.client.reset();
    next_scan_ = 0;
    // A door writes its call's last rows to the log before its last line.
    next_log_ = 0;
    changed_ = true;
}

void Wfc::state_changed(Watched& w, const std::optional<NodeState>& before, const NodeState& s) {
    // A page that ended without the sysop's answer is a missed one.
    if (before && before->activity == NodeActivity::Paging && s.activity != NodeActivity::Paging &&
        s.activity != NodeActivity::Chat && s.last_page != "answered") {
        std::string outcome = !s.last_page.empty()                ? s.last_page
                              : s.activity == NodeActivity::Ended ? "hangup"
                                                                  : "unanswered";
        missed_seen_.push_front({before->node, before->caller, before->since, before->topic, outcome});
        if (missed_seen_.size() > MISSED_KEPT) missed_seen_.pop_back();
    }
    if (s.activity == NodeActivity::Paging && w.rung_for != s.since) {
        w.rung_for = s.since;
        term_.bell();
    }
    if (!before || before->activity != s.activity) next_log_ = 0;
    changed_ = true;
}

void Wfc::took(Watched& w) {
    if (w.client->read().ended) lost(w);
}

void Wfc::woke(const std::vector<pollfd>& fds, size_t first) {
    size_t at = first;
    if (inotify_ >= 0) {
        if (at < fds.size() && fds[at].revents != 0) {
            char buf[4096];
            while (::read(inotify_, buf, sizeof buf) > 0) {
            }
            next_scan_ = 0;
        }
        ++at;
    }
    for (Watched* w : polled_) {
        if (at >= fds.size()) break;
        const pollfd& p = fds[at++];
        if (w->client && (p.revents & (POLLIN | POLLHUP | POLLERR))) took(*w);
    }
    tick();
}

void Wfc::tick() {
    int64_t now = monotonic_ms();
    for (auto& w : nodes_) {
        // A door that took the connection and never said its version is
        // stuck or not a door: gone, and tried again at the next look.
        if (w.get() != spied_ && w->client && w->client->version() == 0 && now - w->connected_ms > NO_ANSWER_MS) {
            w->client.reset();
            changed_ = true;
        }
    }
    // Doors that have ended leave the list now (not while their
    // descriptors are being looked at).
    for (auto& w : nodes_)
        if (w->ended && w.get() != spied_) {
            ended_.emplace_back(w->name, w->ino);
            w->seen = false;
        }
    remove_ended();
    if (now >= next_scan_) {
        scan();
        next_scan_ = now + SCAN_MS;
    }
    if (now >= next_log_) {
        read_log();
        next_log_ = now + LOG_READ_MS;
    }
}

void Wfc::read_log() {
    if (!log_) return;
    std::vector<WfcLogCall> calls;
    std::vector<WfcMissedPage> missed;
    std::string why;
    if (log_->read(WFC_CALL_ROWS, WFC_MISSED_ROWS, &calls, &missed, &why)) {
        log_note_.clear();
        if (calls.size() != log_calls_.size() || missed.size() != log_missed_.size()) changed_ = true;
        log_calls_ = std::move(calls);
        log_missed_ = std::move(missed);
        changed_ = true;
    } else if (why != log_note_) {
        log_note_ = why;
        changed_ = true;
    }
}

WfcView Wfc::view() const {
    WfcView v;
    v.dir = dir_;
    for (const auto& w : nodes_) {
        WfcNode n;
        n.name = w->name;
        n.gone = !w->client;
        n.why_gone = w->why_gone;
        if (w->client && w->client->node()) {
            n.known = true;
            n.state = *w->client->node();
        }
        v.nodes.push_back(n);
    }
    v.selected = static_cast<int>(selected_);
    v.notice = notice_;
    v.have_log = log_ != nullptr && log_note_.empty();
    v.log_note = log_note_;
    if (v.have_log) {
        v.calls = log_calls_;
        v.missed = log_missed_;
    } else {
        v.missed.assign(missed_seen_.begin(), missed_seen_.end());
    }
    return v;
}

void Wfc::draw() {
    term_.set_footer("");
    term_.draw(draw_wfc(view(), static_cast<int64_t>(std::time(nullptr))));
    changed_ = false;
}

int Wfc::find_node(int number) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Watched& w = *nodes_[i];
        if (w.client && w.client->node() && w.client->node()->node == number) return static_cast<int>(i);
    }
    return -1;
}

int Wfc::ringing() const {
    int best = -1;
    int64_t since = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Watched& w = *nodes_[i];
        if (!w.client || !w.client->node() || w.client->node()->activity != NodeActivity::Paging) continue;
        if (best < 0 || w.client->node()->since < since) {
            best = static_cast<int>(i);
            since = w.client->node()->since;
        }
    }
    return best;
}

void Wfc::spy(size_t index, bool answer) {
    Watched* w = nodes_[index].get();
    if (!w->client) return;
    AttachCompanion companion;
    // The other nodes stay watched while one is spied on: their states and
    // bells come in, and the list is up to date on the way back.
    companion.add_fds = [this, w](std::vector<pollfd>& fds) {
        add_fds(fds);
        // The spied node's own descriptor is attach_console's to read.
        for (size_t i = 0; i < polled_.size(); ++i)
            if (polled_[i] == w) fds[fds.size() - polled_.size() + i].fd = -1;
    };
    companion.woke = [this](const std::vector<pollfd>& fds, size_t first) { woke(fds, first); };
    std::string name = w->name;
    spied_ = w;
    attach_console(term_, *w->client, "node spy " + dir_ + "/" + name, "Ctrl-] back to the list",
                   answer ? ANSWER_KEYS : "", &companion);
    spied_ = nullptr;
    // The door may have ended while it was spied on.
    if (w->client && w->client->ended()) lost(*w);
    next_scan_ = 0;
    tick();
    term_.set_footer("");
    changed_ = true;
}

bool Wfc::key(uint16_t word) {
    int64_t now = monotonic_ms();
    char ch = static_cast<char>(word & 0xFF);
    if (ch == 'q' || ch == 'Q') return false;
    if (!digits_.empty() && now > digits_until_) digits_.clear();
    if (word == KEY_UP && selected_ > 0) {
        --selected_;
        chosen_ = true;
    } else if (word == KEY_DOWN && selected_ + 1 < nodes_.size()) {
        ++selected_;
        chosen_ = true;
    } else if (ch == '\r') {
        int pick = digits_.empty() ? static_cast<int>(selected_) : find_node(std::atoi(digits_.c_str()));
        digits_.clear();
        if (pick >= 0 && static_cast<size_t>(pick) < nodes_.size()) {
            selected_ = static_cast<size_t>(pick);
            chosen_ = true;
            spy(selected_, false);
        }
    } else if (ch == 'a' || ch == 'A') {
        int r = ringing();
        if (r >= 0) {
            selected_ = static_cast<size_t>(r);
            chosen_ = true;
            spy(selected_, true);
        } else {
            notice_ = "No page is ringing.";
        }
    } else if (ch >= '0' && ch <= '9' && digits_.size() < 4) {
        digits_ += ch;
        digits_until_ = now + DIGITS_MS;
        int number = std::atoi(digits_.c_str());
        // A number no longer node's number could begin is taken at once.
        bool longer = false;
        for (const auto& w : nodes_) {
            if (!w->client || !w->client->node()) continue;
            std::string n = std::to_string(w->client->node()->node);
            if (n.size() > digits_.size() && n.compare(0, digits_.size(), digits_) == 0) longer = true;
        }
        int pick = find_node(number);
        if (pick >= 0 && !longer) {
            digits_.clear();
            selected_ = static_cast<size_t>(pick);
            chosen_ = true;
            spy(selected_, false);
        } else if (pick < 0 && !longer) {
            digits_.clear();
            notice_ = "No node " + std::to_string(number) + " is here.";
        }
    }
    changed_ = true;
    return true;
}

int Wfc::run() {
    tick();
    draw();
    std::vector<pollfd> fds;
    int64_t last_second = static_cast<int64_t>(std::time(nullptr));
    for (;;) {
        fds.clear();
        fds.push_back({term_.fd(), POLLIN, 0});
        add_fds(fds);
        // Awake at the next second (the clock, a page's count-down), sooner
        // when a lone ESC or a look at DIR is due.
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        int64_t timeout = 1000 - ts.tv_nsec / 1000000;
        int64_t now_ms = monotonic_ms();
        if (next_scan_ - now_ms < timeout) timeout = next_scan_ - now_ms;
        emu::Nanos esc = term_.next_deadline();
        if (esc != emu::NEVER) timeout = std::min<int64_t>(timeout, 60);
        if (timeout < 0) timeout = 0;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout + 1));
        if (n < 0 && errno != EINTR) return 1;
        if (n < 0) {
            // SIGWINCH: drawn again to the new size.
            changed_ = true;
            draw();
            continue;
        }
        woke(fds, 1);
        emu::Nanos now_ns = static_cast<emu::Nanos>(monotonic_ms()) * 1000000;
        term_.poll_input(now_ns);
        uint16_t word;
        while (term_.take_key(&word)) {
            if (!key(word)) return 0;
        }
        if (term_.fd() < 0) return 0;  // this terminal has gone
        int64_t second = static_cast<int64_t>(std::time(nullptr));
        if (second != last_second) {
            last_second = second;
            changed_ = true;
        }
        if (changed_) draw();
    }
}

}  // namespace

int run_wfc(int argc, char** argv) {
    std::string dir, log_path;
    if (const char* env = std::getenv("SUMBREL_LOG"); env != nullptr) log_path = env;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--log" && i + 1 < argc) {
            log_path = argv[++i];
        } else if (a.rfind("--log=", 0) == 0) {
            log_path = a.substr(6);
        } else if (a.empty() || a[0] == '-' || !dir.empty()) {
            std::fprintf(stderr, "usage: sumbrel wfc [--log PATH] [DIR]\n");
            return 2;
        } else {
            dir = a;
        }
    }
    if (dir.empty()) {
        dir = default_console_dir();
        // The board's directory for all nodes is made on first use, the
        // owner's only; an existing one is checked as it is.
        ::mkdir(dir.c_str(), 0700);
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string why;
    if (!console_directory_safe(dir, &why)) {
        say(why);
        return 1;
    }
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        say("standard input and output must be a terminal");
        return 2;
    }
    std::unique_ptr<WfcLog> log;
    std::string log_note;
    if (!log_path.empty()) log = open_wfc_log(log_path);
    Terminal term;
    term.open_fds(STDIN_FILENO, STDOUT_FILENO);
    int code;
    {
        Wfc wfc(dir, term, std::move(log), log_note);
        code = wfc.run();
    }
    term.restore();
    std::printf("\r\x1b[K");
    std::fflush(stdout);
    return code;
}

}  // namespace host

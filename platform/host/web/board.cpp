// The links to the nodes' consoles and the browsers watching them.
#include "platform/host/web/board.h"

#include <time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/host/cp437_utf8.h"
#include "platform/host/screen_render.h"
#include "platform/host/sysop/call_log.h"
#include "platform/host/sysop/console_protocol.h"
#include "platform/host/sysop/console_server.h"

namespace web {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using nlohmann::json;

namespace {

constexpr size_t READ_CHUNK = 16384;
// Keys the door has not taken yet (each a 5-byte key message): a person's
// typing never comes near it, and a pasted paragraph fits.
constexpr size_t KEY_QUEUE_LIMIT = 16384;
// What the page says of a door too old for key messages.
constexpr const char* KEYS_REFUSED =
    "This door is older than sumbrel web and takes its keys only as terminal bytes, which the web does not "
    "send: update the door's sumbrel to answer it from here.";
// How soon a console that could not be had is tried again.
constexpr auto RETRY = std::chrono::seconds(2);

// The node's number as its socket's name gives it: the digits in
// "node2.sock", or 0 when there are none.
int number_in_name(const std::string& name) {
    int n = 0;
    bool seen = false;
    for (char c : name) {
        if (c >= '0' && c <= '9') {
            seen = true;
            if (n < 100000) n = n * 10 + (c - '0');
        } else if (seen) {
            break;
        }
    }
    return seen ? n : 0;
}

std::string screen_json(int node, const host::Frame& f) {
    json rows = json::array();
    json attrs = json::array();
    static const char HEX[] = "0123456789abcdef";
    for (int r = 0; r < host::FRAME_ROWS; ++r) {
        std::vector<uint8_t> text;
        std::string a;
        for (int c = 0; c < host::FRAME_COLUMNS; ++c) {
            host::append_utf8(host::cp437_glyph(f.chars[r][c]), text);
            a += HEX[f.attrs[r][c] >> 4];
            a += HEX[f.attrs[r][c] & 15];
        }
        rows.push_back(std::string(text.begin(), text.end()));
        attrs.push_back(a);
    }
    return json{{"t", "screen"},
                {"node", node},
                {"rows", rows},
                {"attrs", attrs},
                {"cursor", {f.cursor_row, f.cursor_col, f.cursor_hidden}}}
        .dump();
}

}  // namespace

// One console connection to one door.
class NodeLink : public std::enable_shared_from_this<NodeLink> {
public:
    NodeLink(asio::io_context& io, Board& board, std::string name, std::string path)
        : board_(board), name_(std::move(name)), path_(std::move(path)), socket_(io) {
        number_ = number_in_name(name_);
    }

    void start() {
        auto self = shared_from_this();
        socket_.async_connect(local::endpoint(path_), [self](boost::system::error_code ec) {
            if (ec) {
                self->finish();
                return;
            }
            self->connected_ = true;
            self->board_.node_changed();
            self->read();
        });
    }

    void stop() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    bool ended() const { return ended_; }
    asio::steady_timer::clock_type::time_point ended_at() const { return ended_at_; }
    bool connected() const { return connected_ && !ended_; }
    int number() const { return number_; }
    const std::string& name() const { return name_; }
    const std::shared_ptr<const std::string>& screen() const { return screen_; }

    // The node as the list shows it: the door's state as it sent it, and
    // the same in a few words (now: Unix seconds).
    json describe(int64_t now) const {
        json j{{"node", number_}, {"socket", name_}};
        if (newer_) j["state"] = "newer";
        if (state_) {
            const host::NodeState& st = *state_;
            j["state"] = host::activity_name(st.activity);
            j["caller"] = st.caller;
            j["level"] = st.level;
            j["minutes_left"] = st.minutes_left;
            j["line"] = st.line;
            j["doing"] = host::describe_activity(st, now);
            if (st.activity == host::NodeActivity::Paging) {
                j["topic"] = st.topic;
                j["seconds_left"] = st.page_ends > now ? st.page_ends - now : 0;
            }
            if (st.activity == host::NodeActivity::Ended) {
                j["exit_code"] = st.exit_code;
                j["end_reason"] = st.end_reason;
            }
        }
        if (!last_line_.empty()) j["last_line"] = last_line_;
        if (keys_refused()) {
            j["keys"] = false;
            j["keys_line"] = KEYS_REFUSED;
        }
        return j;
    }

    bool paging() const { return state_ && state_->activity == host::NodeActivity::Paging; }

    // Key words for the door, as key messages. Until the door has said
    // whether it takes them they wait; a door too old for key messages gets
    // none (it would read them as a terminal's bytes), and the list says so.
    void send_keys(const std::vector<uint16_t>& words) {
        if (!connected() || words.empty() || keys_refused()) return;
        for (uint16_t w : words) {
            if (held_.size() + host::MESSAGE_HEADER + 2 > KEY_QUEUE_LIMIT) break;  // a flood: the rest dropped
            held_ += host::key_message(w);
        }
        flush();
    }

    // A door whose console takes no key messages: keys are not sent to it.
    bool keys_refused() const { return keys_ == Keys::Refused; }

private:
    void flush() {
        if (writing_ || held_.empty() || keys_ != Keys::Taken) return;
        out_.clear();
        // The first byte this link ever sends says that key messages follow.
        if (!marked_) out_ += static_cast<char>(host::KEY_MESSAGES_MARK);
        marked_ = true;
        out_ += held_;
        held_.clear();
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(out_), [self](boost::system::error_code ec, size_t) {
            self->writing_ = false;
            if (ec) return;
            self->flush();
        });
    }

    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buf_), [self](boost::system::error_code ec, size_t n) {
            if (ec) {
                self->finish();
                return;
            }
            self->reader_.feed(self->buf_.data(), n);
            self->parse();
            if (self->return_after_parse_) {
                self->finish();
                return;
            }
            if (!self->ended_) self->read();
        });
    }

    void parse() {
        bool new_frame = false;
        bool changed = false;
        host::Frame frame;
        while (auto m = reader_.next()) {
            // The door says it takes key messages at once after its
            // version, or not at all.
            if (keys_ == Keys::Unknown && m->type != 'V') {
                keys_ = m->type == 'K' ? Keys::Taken : Keys::Refused;
                changed = true;
            }
            if (m->type == 'V') {
                int v = host::decode_version(m->payload);
                if (v > host::CONSOLE_PROTOCOL_VERSION) {
                    // A newer door than this server: shown as such, not misread.
                    last_line_ = host::newer_door_line(v);
                    newer_ = true;
                    changed = true;
                    stop();
                    return_after_parse_ = true;
                    break;
                }
            } else if (m->type == 'N') {
                if (auto st = host::decode_node_state(m->payload)) {
                    bool renumbered = !state_ || st->node != state_->node;
                    state_ = *st;
                    if (state_->node > 0) number_ = state_->node;
                    changed = true;
                    // The screen names its node: made again under the new number.
                    if (renumbered && have_frame_ && !new_frame) {
                        frame = frame_;
                        new_frame = true;
                    }
                }
            } else if (m->type == 'F') {
                if (host::decode_frame(m->payload, &frame)) new_frame = true;
            } else if (m->type == 'B') {
                board_.node_bell(*this);
            } else if (m->type == 'M' || m->type == 'R') {
                last_line_ = m->payload;
                changed = true;
            }
        }
        if (changed) board_.node_changed();
        if (!keys_refused()) flush();
        // Only the newest of the frames read together is passed on.
        if (new_frame) {
            frame_ = frame;
            have_frame_ = true;
            screen_ = std::make_shared<const std::string>(screen_json(number_, frame));
            board_.node_screen(*this, screen_);
        }
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        ended_at_ = asio::steady_timer::clock_type::now();
        stop();
        board_.node_changed();
    }

    Board& board_;
    std::string name_, path_;
    local::socket socket_;
    int number_ = 0;
    bool connected_ = false;
    bool ended_ = false;
    asio::steady_timer::clock_type::time_point ended_at_{};
    std::array<char, READ_CHUNK> buf_;
    host::MessageReader reader_;
    std::optional<host::NodeState> state_;
    host::Frame frame_;
    bool have_frame_ = false;
    bool newer_ = false;
    bool return_after_parse_ = false;
    std::string last_line_;
    std::shared_ptr<const std::string> screen_;
    // Key messages on their way to the door.
    enum class Keys { Unknown, Taken, Refused } keys_ = Keys::Unknown;
    bool marked_ = false;
    std::string held_;
    std::string out_;
    bool writing_ = false;
};

Board::Board(asio::io_context& io, std::string dir, std::string log)
    : io_(io), dir_(std::move(dir)), scan_timer_(io), nodes_timer_(io), log_(std::move(log)), log_timer_(io) {}

Board::~Board() = default;

// The consoles' own rule for their directory, the same as the door's and
// the wfc's.
bool Board::check_dir(std::string* error) const { return host::console_directory_safe(dir_, error); }

void Board::start() {
    scan();
    read_log();
}

namespace {

// "2026-12-25 15:40" of a moment, in local time.
std::string minute_of(int64_t t) {
    std::string iso = host::iso_time(t);
    if (iso.size() >= 16) iso = iso.substr(0, 16);
    if (iso.size() > 10 && iso[10] == 'T') iso[10] = ' ';
    return iso;
}

json log_json(const std::string& path) {
    if (path.empty())
        return json{{"t", "log"}, {"available", false}, {"calls", json::array()}, {"missed", json::array()}};
    std::string error;
    std::vector<host::LoggedCall> calls;
    std::vector<host::MissedPage> missed;
    host::CallLogFilter f;
    f.limit = Board::LOG_ROWS;
    auto reader = host::CallLogReader::open(path, &error);
    if (!reader || !reader->latest_calls(f, &calls, &error) || !reader->missed_pages(f, &missed, &error))
        return json{{"t", "log"}, {"available", false}, {"error", error}, {"calls", json::array()},
                    {"missed", json::array()}};
    json jc = json::array(), jm = json::array();
    // Newest first, as a sysop back from away reads them.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        const host::LoggedCall& c = *it;
        std::string summary = minute_of(c.started) + " node " + std::to_string(c.node) + ": " +
                              (c.caller.empty() ? std::string("(no name)") : c.caller);
        if (c.ended) {
            int64_t minutes = (c.ended_at - c.started + 30) / 60;
            summary += ", " + std::to_string(minutes) + " min, " + c.end_reason + " (exit " +
                       std::to_string(c.exit_code) + ")";
        } else {
            summary += ", on line or cut off";
        }
        if (!c.pages.empty()) summary += ", " + std::to_string(c.pages.size()) + " page(s)";
        if (!c.chats.empty()) summary += ", " + std::to_string(c.chats.size()) + " chat(s)";
        jc.push_back({{"summary", summary}, {"node", c.node}, {"caller", c.caller}, {"started", c.started}});
    }
    for (auto it = missed.rbegin(); it != missed.rend(); ++it) {
        const host::MissedPage& m = *it;
        std::string summary = minute_of(m.started) + " node " + std::to_string(m.node) + ": " + m.caller + ", " +
                              m.outcome + (m.topic.empty() ? std::string() : " (" + m.topic + ")");
        jm.push_back({{"summary", summary}, {"node", m.node}, {"caller", m.caller}, {"outcome", m.outcome}});
    }
    return json{{"t", "log"}, {"available", true}, {"calls", jc}, {"missed", jm}};
}

}  // namespace

// The log is read here, on the server's thread: a WAL reader never waits
// for the doors that write, and ten rows take well under a millisecond.
void Board::read_log() {
    if (stopped_) return;
    auto message = std::make_shared<const std::string>(log_json(log_).dump());
    if (!log_message_ || *log_message_ != *message) {
        log_message_ = message;
        for (auto& b : browsers()) b->post(Slot::Log, message);
    }
    if (log_.empty()) return;
    log_timer_.expires_after(std::chrono::seconds(LOG_SECONDS));
    auto self = shared_from_this();
    log_timer_.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->read_log();
    });
}

void Board::stop() {
    stopped_ = true;
    scan_timer_.cancel();
    nodes_timer_.cancel();
    log_timer_.cancel();
    for (auto& [name, link] : links_) link->stop();
    links_.clear();
}

void Board::schedule_scan() {
    if (stopped_) return;
    scan_timer_.expires_after(std::chrono::milliseconds(SCAN_MS));
    auto self = shared_from_this();
    scan_timer_.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->scan();
    });
}

void Board::scan() {
    if (stopped_) return;
    bool changed = false;
    std::vector<std::string> present;
    std::string error;
    // A directory that has become writable by others is no longer trusted.
    if (check_dir(&error))
        for (const host::ConsoleSocket& s : host::console_sockets(dir_)) present.push_back(s.name);
    for (auto it = links_.begin(); it != links_.end();) {
        bool still = std::find(present.begin(), present.end(), it->first) != present.end();
        // A door that ended goes with its socket. A link that ended while
        // the socket stays (a door that died, or one that refused this
        // console) is tried again after RETRY.
        bool retry = it->second->ended() && asio::steady_timer::clock_type::now() - it->second->ended_at() >= RETRY;
        if (!still || retry) {
            // Only a listed node's going changes the list (an ended link
            // has told of its end already).
            if (it->second->connected()) changed = true;
            it->second->stop();
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& name : present) {
        if (links_.count(name) != 0) continue;
        auto link = std::make_shared<NodeLink>(io_, *this, name, dir_ + "/" + name);
        links_[name] = link;
        // Listed once it is connected (NodeLink::start tells the board).
        link->start();
    }
    if (changed) node_changed();
    schedule_scan();
}

void Board::node_changed() {
    // Changes that come together make one list.
    if (nodes_pending_ || stopped_) return;
    nodes_pending_ = true;
    auto self = shared_from_this();
    asio::post(io_, [self] {
        self->nodes_pending_ = false;
        self->send_nodes();
    });
}

void Board::send_nodes() {
    json nodes = json::array();
    std::vector<const NodeLink*> live;
    for (auto& [name, link] : links_)
        if (link->connected()) live.push_back(link.get());
    std::sort(live.begin(), live.end(), [](const NodeLink* a, const NodeLink* b) {
        return a->number() != b->number() ? a->number() < b->number() : a->name() < b->name();
    });
    int64_t now = static_cast<int64_t>(::time(nullptr));
    bool any_paging = false;
    for (const NodeLink* l : live) {
        nodes.push_back(l->describe(now));
        any_paging = any_paging || l->paging();
    }
    // A paging node's count-down goes on in the list every second.
    if (any_paging && !countdown_) {
        countdown_ = true;
        nodes_timer_.expires_after(std::chrono::seconds(1));
        auto self = shared_from_this();
        nodes_timer_.async_wait([self](boost::system::error_code ec) {
            self->countdown_ = false;
            if (!ec) self->send_nodes();
        });
    }
    auto message = std::make_shared<const std::string>(json{{"t", "nodes"}, {"nodes", nodes}}.dump());
    for (auto& b : browsers()) b->post(Slot::Nodes, message);
}

std::vector<std::shared_ptr<Browser>> Board::browsers() {
    std::vector<std::shared_ptr<Browser>> live;
    for (auto it = browsers_.begin(); it != browsers_.end();) {
        if (auto b = it->lock()) {
            live.push_back(b);
            ++it;
        } else {
            it = browsers_.erase(it);
        }
    }
    return live;
}

void Board::join(const std::shared_ptr<Browser>& b) {
    browsers_.push_back(b);
    send_nodes();
    if (log_message_) b->post(Slot::Log, log_message_);
}

void Board::leave(Browser* b) {
    browsers_.erase(std::remove_if(browsers_.begin(), browsers_.end(),
                                   [b](const std::weak_ptr<Browser>& w) {
                                       auto s = w.lock();
                                       return !s || s.get() == b;
                                   }),
                    browsers_.end());
}

NodeLink* Board::node(int number) {
    for (auto& [name, link] : links_)
        if (link->connected() && link->number() == number) return link.get();
    return nullptr;
}

void Board::watch(Browser& b, int number) {
    b.watching = number;
    NodeLink* l = node(number);
    if (l != nullptr && l->screen()) b.post(Slot::Screen, l->screen());
}

void Board::keys(int number, const std::vector<uint16_t>& words) {
    NodeLink* l = node(number);
    if (l != nullptr) l->send_keys(words);
}

void Board::node_screen(const NodeLink& link, const std::shared_ptr<const std::string>& screen) {
    for (auto& b : browsers())
        if (b->watching == link.number()) b->post(Slot::Screen, screen);
}

void Board::node_bell(const NodeLink& link) {
    auto message = std::make_shared<const std::string>(json{{"t", "bell"}, {"node", link.number()}}.dump());
    for (auto& b : browsers()) b->post(Slot::Bell, message);
}

}  // namespace web

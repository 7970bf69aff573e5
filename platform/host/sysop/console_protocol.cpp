// The console protocol's messages, encoded and decoded in one place.
#include "platform/host/sysop/console_protocol.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace host {

namespace {

// Frames and parses the console protocol's messages. The encoders make payloads, which
// console_message puts behind a three-byte header; in the other direction MessageReader cuts a
// byte stream into whole messages for the decoders. ConsoleInput is the door's end of a client's
// input: the first byte settles whether KeyDecoder or MessageReader handles it, and pop() gives
// key words in both cases. The ACTIVITIES table serves encoding and decoding alike, so a state's
// name is the same both ways.
constexpr const char* VERSION_WORD = "sumbrel-console ";

struct ActivityName {
    NodeActivity activity;
    const char* name;
};
constexpr ActivityName ACTIVITIES[] = {
    {NodeActivity::Waiting, "waiting"}, {NodeActivity::Menu, "menu"},   {NodeActivity::Paging, "paging"},
    {NodeActivity::Chat, "chat"},       {NodeActivity::Shell, "shell"}, {NodeActivity::Ended, "ended"},
};

}  // namespace

std::string console_message(char type, const std::string& payload) {
    std::string m;
    // The length field has 16 bits, so a longer payload is cut to 65535 bytes; header and body
    // then still agree and the reader finds the next message. A frame's 4003 bytes give the length
    // bytes 0F A3.
    size_t n = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
    m += type;
    m += static_cast<char>((n >> 8) & 0xFF);
    m += static_cast<char>(n & 0xFF);
    m.append(payload, 0, n);
    return m;
}

std::string encode_frame(const Frame& f) {
    std::string p;
    p.reserve(FRAME_BYTES);
    p.append(reinterpret_cast<const char*>(&f.chars[0][0]), sizeof f.chars);
    p.append(reinterpret_cast<const char*>(&f.attrs[0][0]), sizeof f.attrs);
    p += static_cast<char>(f.cursor_row);
    p += static_cast<char>(f.cursor_col);
    p += static_cast<char>(f.cursor_hidden ? 1 : 0);
    return p;
}

bool decode_frame(const std::string& payload, Frame* f) {
    if (payload.size() != FRAME_BYTES) return false;
    std::memcpy(f->chars, payload.data(), sizeof f->chars);
    std::memcpy(f->attrs, payload.data() + sizeof f->chars, sizeof f->attrs);
    const auto* tail = reinterpret_cast<const uint8_t*>(payload.data()) + 2 * FRAME_ROWS * FRAME_COLUMNS;
    // A cursor outside the screen is moved to the last row or column, so users of the frame can
    // rely on its range: row 200 becomes 24.
    f->cursor_row = tail[0] < FRAME_ROWS ? tail[0] : FRAME_ROWS - 1;
    f->cursor_col = tail[1] < FRAME_COLUMNS ? tail[1] : FRAME_COLUMNS - 1;
    f->cursor_hidden = tail[2] != 0;
    return true;
}

std::string version_payload() { return VERSION_WORD + std::to_string(CONSOLE_PROTOCOL_VERSION); }

int decode_version(const std::string& payload) {
    size_t word = std::strlen(VERSION_WORD);
    // At most six digits may follow the word, so v stays within 999999 and cannot overflow.
    // "sumbrel-console 2" gives 2; a missing number or a trailing letter gives 0.
    if (payload.compare(0, word, VERSION_WORD) != 0 || payload.size() == word || payload.size() > word + 6) return 0;
    int v = 0;
    for (size_t i = word; i < payload.size(); ++i) {
        if (payload[i] < '0' || payload[i] > '9') return 0;
        v = v * 10 + (payload[i] - '0');
    }
    return v;
}

std::string newer_door_line(int version) {
    return "the door speaks console protocol " + std::to_string(version) + ", newer than this sumbrel's " +
           std::to_string(CONSOLE_PROTOCOL_VERSION) + ": use the door's own sumbrel";
}

const char* activity_name(NodeActivity a) {
    for (const ActivityName& n : ACTIVITIES)
        if (n.activity == a) return n.name;
    // Each NodeActivity has a row above; a new one added without a row would be reported as
    // "menu".
    return "menu";
}

std::string encode_node_state(const NodeState& s) {
    nlohmann::json j = {
        {"node", s.node},
        {"caller", s.caller},
        {"level", s.level},
        {"minutes_left", s.minutes_left},
        {"line", s.line},
        {"peer", s.peer.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.peer)},
        {"started", s.started},
        {"state", activity_name(s.activity)},
        {"since", s.since},
    };
    // These keys are sent only in the state they belong to; in other states the decoder leaves its
    // defaults, whatever the sender's fields held.
    if (s.activity == NodeActivity::Paging) {
        j["topic"] = s.topic;
        j["page_ends"] = s.page_ends;
    }
    if (s.activity == NodeActivity::Ended) {
        j["exit_code"] = s.exit_code;
        j["end_reason"] = s.end_reason;
    }
    if (!s.last_page.empty()) j["last_page"] = s.last_page;
    // Names and topics come from the caller and the drop file: anything
    // that is not UTF-8 becomes U+FFFD rather than an exception.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_activity(const NodeState& s, int64_t now) {
    std::string d = activity_name(s.activity);
    if (s.activity == NodeActivity::Ended)
        return d + ": exit " + std::to_string(s.exit_code) + ", " + s.end_reason;
    if (s.activity == NodeActivity::Waiting) return d + " for a caller";
    // A `now` behind the door's clock gives 0:00, not a negative time. Minutes are not folded into
    // hours: 3725 seconds show as "62:05".
    int64_t for_s = now > s.since ? now - s.since : 0;
    char length[32];
    std::snprintf(length, sizeof length, " %lld:%02lld", static_cast<long long>(for_s / 60),
                  static_cast<long long>(for_s % 60));
    d += length;
    if (s.activity == NodeActivity::Paging) {
        int64_t left = s.page_ends > now ? s.page_ends - now : 0;
        d += ", " + std::to_string(left) + " s left";
    }
    return d;
}

std::optional<NodeState> decode_node_state(const std::string& payload) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which is no object and
    // so ends in nullopt below.
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    NodeState s;
    // A missing key or one of another type, such as 2.5 or "3", leaves the field at its default.
    // The auto pointer lets one lambda fill both int and int64_t fields.
    auto number = [&j](const char* key, auto* out) {
        auto it = j.find(key);
        if (it != j.end() && it->is_number_integer()) *out = it->template get<std::remove_pointer_t<decltype(out)>>();
    };
    auto text = [&j](const char* key, std::string* out) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) *out = it->get<std::string>();
    };
    number("node", &s.node);
    text("caller", &s.caller);
    number("level", &s.level);
    number("minutes_left", &s.minutes_left);
    text("line", &s.line);
    // The encoder writes an empty peer as null; null is no string, so peer stays empty here and
    // the two agree.
    text("peer", &s.peer);
    number("started", &s.started);
    std::string state;
    text("state", &state);
    // A state name not in the table leaves the default, Menu, and the rest of the message is still
    // used.
    for (const ActivityName& n : ACTIVITIES)
        if (state == n.name) s.activity = n.activity;
    number("since", &s.since);
    text("topic", &s.topic);
    number("page_ends", &s.page_ends);
    number("exit_code", &s.exit_code);
    text("end_reason", &s.end_reason);
    text("last_page", &s.last_page);
    return s;
}

// at_ marks the first unread byte of in_. It moves only past a whole message, so a header or
// payload that came in part is looked at again after the next feed().
std::optional<MessageReader::Message> MessageReader::next() {
    size_t have = in_.size() - at_;
    if (have < MESSAGE_HEADER) return std::nullopt;
    // Without the casts a length byte from 0x80 up would be sign-extended where char is signed,
    // and the length would be wrong.
    size_t len = (static_cast<uint8_t>(in_[at_ + 1]) << 8) | static_cast<uint8_t>(in_[at_ + 2]);
    if (have < MESSAGE_HEADER + len) return std::nullopt;
    Message m{in_[at_], in_.substr(at_ + MESSAGE_HEADER, len)};
    at_ += MESSAGE_HEADER + len;
    // What was read is dropped now and then, not at every message.
    if (at_ == in_.size()) {
        in_.clear();
        at_ = 0;
    } else if (at_ > 65536) {
        in_.erase(0, at_);
        at_ = 0;
    }
    return m;
}

std::string key_message(uint16_t word) {
    std::string w;
    w += static_cast<char>(word >> 8);
    w += static_cast<char>(word & 0xFF);
    return console_message('K', w);
}

void ConsoleInput::feed(const uint8_t* bytes, size_t count, emu::Nanos now) {
    if (count == 0) return;
    if (kind_ == Kind::Unknown) {
        // Decided once, by the first byte ever fed, and kept for the connection. The mark is
        // dropped below, so the reader starts exactly at a message header.
        kind_ = bytes[0] == KEY_MESSAGES_MARK ? Kind::Messages : Kind::Terminal;
        if (kind_ == Kind::Messages) {
            ++bytes;
            --count;
        }
    }
    if (kind_ == Kind::Terminal) {
        decoder_.feed(bytes, count, now);
        return;
    }
    reader_.feed(reinterpret_cast<const char*>(bytes), count);
    while (auto m = reader_.next()) {
        // A key that finds the queue full is lost, not held back, because the loop empties the
        // reader. Callers therefore feed no more than room() bytes, each of which can complete one
        // key at most.
        if (m->type != 'K' || m->payload.size() != 2 || count_ == QUEUE_KEYS) continue;
        auto word = static_cast<uint16_t>((static_cast<uint8_t>(m->payload[0]) << 8) |
                                          static_cast<uint8_t>(m->payload[1]));
        // The queue is a ring: head_ is the oldest key and count_ the number held, so this is the
        // first free place.
        queue_[(head_ + count_) % QUEUE_KEYS] = word;
        ++count_;
    }
}

bool ConsoleInput::terminal_bytes(uint8_t first) {
    // Only the choice of Terminal is made here. On the mark the kind stays Unknown, so the caller
    // must pass the same bytes to feed(), which makes the choice and removes the mark.
    if (kind_ == Kind::Unknown && first != KEY_MESSAGES_MARK) kind_ = Kind::Terminal;
    return kind_ == Kind::Terminal;
}

void ConsoleInput::advance(emu::Nanos now) {
    if (kind_ == Kind::Terminal) decoder_.advance(now);
}

// Key messages involve no timing, so such a console never causes a wake-up.
emu::Nanos ConsoleInput::deadline() const { return kind_ == Kind::Terminal ? decoder_.deadline() : emu::NEVER; }

bool ConsoleInput::pop(uint16_t* word) {
    if (kind_ == Kind::Terminal) return decoder_.pop(word);
    if (count_ == 0) return false;
    *word = queue_[head_];
    head_ = (head_ + 1) % QUEUE_KEYS;
    --count_;
    return true;
}

int ConsoleInput::waiting() const { return kind_ == Kind::Terminal ? decoder_.waiting() : count_; }

// While the kind is Unknown the decoder's room is the answer, so the first bytes can be read at
// all.
int ConsoleInput::room() const { return kind_ == Kind::Messages ? QUEUE_KEYS - count_ : decoder_.room(); }

}  // namespace host

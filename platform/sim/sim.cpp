// The sim wiring: a scenario script drives the emulated PC in virtual time,
// and everything the door sends is recorded.
//
// Time moves only by the fixed cost of each platform call and by idle jumps,
// and an idle jump never passes the next thing the script or the caller's
// line has to do, so the same script gives the same bytes on every run.
#include "platform/sim/sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>

#include "app/app.h"
#include "platform/emu/keyboard.h"
#include "platform/emu/uart.h"
#include "platform/emu/video.h"

namespace sim {

namespace {

using emu::Nanos;
using emu::NEVER;

constexpr Nanos SECOND = 1000000000LL;
constexpr Nanos DEFAULT_EXPECT_LIMIT = 600 * SECOND;
constexpr Nanos DEFAULT_END_LIMIT = 3600 * SECOND;
// Durations above this count (of any unit) are refused: far beyond any
// call, and it keeps the arithmetic in 64 bits.
constexpr int64_t MAX_DURATION_COUNT = 10000000;
// What DOS would hand the door as its program's path.
constexpr const char* PROGRAM_PATH = "C:\\SUMBREL.EXE";
// A DOS machine always names its command interpreter.
constexpr const char* DEFAULT_COMSPEC = "COMSPEC=C:\\COMMAND.COM";

enum class Op { Caller, Key, Carrier, Cts, Wait, Expect, ExpectLocal, End };

struct Command {
    Op op;
    int line;
    std::string text;            // caller bytes, or the text to expect
    std::vector<uint16_t> keys;  // BIOS key words
    bool on = false;             // carrier, cts
    Nanos duration = 0;          // wait, expect, end
};

// What the commands before the door's start set up.
struct Config {
    std::vector<std::string> args;
    int hour = 12, minute = 0, second = 0;
    std::vector<std::string> env;
    emu::UartSlot uarts[4];
    bool carrier = true;
    bool cts = true;
};

// Thrown through the door's code to stop it: the script ran out, an expect
// failed or the run's limit passed. Never seen outside this file.
struct StopRun {};

struct Token {
    bool quoted;
    std::string text;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Split a script line into words and quoted texts; '#' outside a text
// starts a comment.
bool tokenize(const std::string& line, std::vector<Token>& out, std::string& err) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        if (c != '"') {
            size_t start = i;
            while (i < line.size() && std::string_view(" \t\r\"#").find(line[i]) == std::string_view::npos) ++i;
            out.push_back({false, line.substr(start, i - start)});
            continue;
        }
        ++i;
        std::string text;
        bool closed = false;
        while (i < line.size()) {
            char d = line[i++];
            if (d == '"') {
                closed = true;
                break;
            }
            if (d != '\\') {
                text += d;
                continue;
            }
            if (i >= line.size()) break;
            char e = line[i++];
            switch (e) {
            case 'r': text += '\r'; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case '\\': text += '\\'; break;
            case '"': text += '"'; break;
            case 'x': {
                int hi = i < line.size() ? hex_digit(line[i]) : -1;
                int lo = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    err = "\\x needs two hexadecimal digits";
                    return false;
                }
                text += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                err = std::string("unknown escape \\") + e;
                return false;
            }
        }
        if (!closed) {
            err = "unterminated text";
            return false;
        }
        out.push_back({true, text});
    }
    return true;
}

bool parse_number(const std::string& s, int64_t max, int64_t* value) {
    if (s.empty() || s.size() > 12) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// N seconds, Ns, Nm or Nt (BIOS ticks).
bool parse_duration(const std::string& s, Nanos* out) {
    if (s.empty()) return false;
    char unit = s.back();
    std::string digits = s;
    if (unit == 's' || unit == 'm' || unit == 't') digits.pop_back();
    else unit = 's';
    int64_t n;
    if (!parse_number(digits, MAX_DURATION_COUNT, &n)) return false;
    switch (unit) {
    case 'm': *out = n * 60 * SECOND; break;
    case 't': {
        // n * 65536 / PIT_HZ seconds, split so nothing overflows.
        int64_t clocks = n * 65536;
        *out = clocks / emu::PIT_HZ * SECOND + clocks % emu::PIT_HZ * SECOND / emu::PIT_HZ;
        break;
    }
    default: *out = n * SECOND; break;
    }
    return true;
}

// The two digits of s at `at` as a number from 0 to max, or -1.
int two_digits(const std::string& s, size_t at, int max) {
    char hi = s[at], lo = s[at + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return -1;
    int v = (hi - '0') * 10 + (lo - '0');
    return v <= max ? v : -1;
}

// HH:MM:SS.
bool parse_time_of_day(const std::string& s, Config& cfg) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    int h = two_digits(s, 0, 23), m = two_digits(s, 3, 59), sec = two_digits(s, 6, 59);
    if (h < 0 || m < 0 || sec < 0) return false;
    cfg.hour = h;
    cfg.minute = m;
    cfg.second = sec;
    return true;
}

bool parse_on_off(const std::string& s, bool* on) {
    if (s == "on") *on = true;
    else if (s == "off") *on = false;
    else return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// uart COMn none|8250|16450|16550 [BASE IRQ]
bool parse_uart(const std::vector<Token>& t, Config& cfg, std::string& err) {
    if (t.size() != 3 && t.size() != 5) {
        err = "uart takes COMn, a chip and optionally a base port and an IRQ";
        return false;
    }
    std::string port = lower(t[1].text);
    if (t[1].quoted || port.size() != 4 || port.compare(0, 3, "com") != 0 || port[3] < '1' || port[3] > '4') {
        err = "uart: no such port " + t[1].text;
        return false;
    }
    emu::UartSlot slot;
    std::string chip = lower(t[2].text);
    if (chip == "none") slot.chip = emu::UartChip::None;
    else if (chip == "8250") slot.chip = emu::UartChip::U8250;
    else if (chip == "16450") slot.chip = emu::UartChip::U16450;
    else if (chip == "16550") slot.chip = emu::UartChip::U16550;
    else {
        err = "uart: unknown chip " + t[2].text;
        return false;
    }
    if (t.size() == 5) {
        // The base in hexadecimal, with or without 0x or a trailing h.
        std::string b = lower(t[3].text);
        if (b.size() > 2 && b.compare(0, 2, "0x") == 0) b = b.substr(2);
        if (!b.empty() && b.back() == 'h') b.pop_back();
        if (b.empty() || b.size() > 4) {
            err = "uart: bad base port " + t[3].text;
            return false;
        }
        unsigned base = 0;
        for (char c : b) {
            int d = hex_digit(c);
            if (d < 0) {
                err = "uart: bad base port " + t[3].text;
                return false;
            }
            base = base * 16 + static_cast<unsigned>(d);
        }
        int64_t irq;
        if (!parse_number(t[4].text, 7, &irq)) {
            err = "uart: bad IRQ " + t[4].text + " (0-7)";
            return false;
        }
        slot.base = static_cast<uint16_t>(base);
        slot.irq = static_cast<int>(irq);
    }
    cfg.uarts[port[3] - '1'] = slot;
    return true;
}

bool parse_keys(const std::vector<Token>& t, Command& c, std::string& err) {
    if (t.size() < 2) {
        err = "key needs a key name or a text";
        return false;
    }
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i].quoted) {
            for (char ch : t[i].text) c.keys.push_back(emu::key_word_for_char(static_cast<uint8_t>(ch)));
            continue;
        }
        uint16_t word;
        if (!emu::key_word_by_name(t[i].text, &word)) {
            err = "unknown key " + t[i].text;
            return false;
        }
        c.keys.push_back(word);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the wiring

class SimLine : public emu::SerialLine {
public:
    explicit SimLine(Sim::Impl* impl) : impl_(impl) {}
    void transmit(uint8_t byte) override;

private:
    Sim::Impl* impl_;
};

struct Sim::Impl : emu::Wiring {
    std::string dir;
    bool own_dir = false;

    // -- the script
    Config cfg;
    bool door_started = false;  // a command that runs the door was given
    std::vector<Command> cmds;
    size_t pc = 0;
    bool step_started = false;
    Nanos step_deadline = NEVER;
    // Where the script stopped last: it has nothing to do before this time
    // unless one of the lines has carried more bytes since.
    Nanos script_wake_at = 0;
    // A byte has come that may end the text an expect waits for (may_meet).
    bool script_look = false;
    std::string error;

    // -- the machine
    std::unique_ptr<SimLine> lines[4];
    std::unique_ptr<emu::Machine> machine;
    bool carrier = true, cts = true;
    Nanos limit_at = NEVER;
    bool stop_at_script_end = true;

    // -- input waiting for the machine
    std::deque<uint16_t> keys;
    struct PendingByte {
        uint8_t byte;
        Nanos queued;
    };
    std::deque<PendingByte> incoming;
    emu::Uart* receiver = nullptr;  // the port the caller's bytes enter
    Nanos open_seen = NEVER;        // since when it has been open
    uint64_t ports_seen = UINT64_MAX;  // the machine's port writes at the last look
    Nanos line_free_at = 0;         // the previous byte's arrival
    Nanos head_arrival = NEVER;     // when the first waiting byte arrives

    // -- records
    std::string caller;
    std::vector<Nanos> caller_times;
    std::string local;
    std::vector<Tone> tones;
    bool tone_on = false;
    int shell_runs = 0;
    size_t caller_mark = 0, local_mark = 0;      // where the next expect searches from
    size_t caller_checked = 0, local_checked = 0;  // how far the current expect has searched

    // -- the end
    bool exited = false;
    int exit_code = -1;
    bool expect_failed = false;
    std::string failed_text;

    Impl() {
        for (auto& l : lines) l = std::make_unique<SimLine>(this);
    }

    // ------------------------------------------------------------ parsing

    bool parse(const std::string& text) {
        Config new_cfg = cfg;
        bool started = door_started;
        std::vector<Command> new_cmds;
        std::istringstream in(text);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            std::vector<Token> t;
            std::string err;
            if (!tokenize(line, t, err) || !parse_line(t, number, new_cfg, started, new_cmds, err)) {
                error = "line " + std::to_string(number) + ": " + err;
                return false;
            }
        }
        cfg = new_cfg;
        door_started = started;
        cmds.insert(cmds.end(), new_cmds.begin(), new_cmds.end());
        return true;
    }

    bool parse_line(const std::vector<Token>& t, int number, Config& c, bool& started,
                    std::vector<Command>& out, std::string& err) {
        if (t.empty()) return true;
        if (t[0].quoted) {
            err = "a command must come first";
            return false;
        }
        const std::string& name = t[0].text;
        auto texts_only = [&](size_t from) {
            for (size_t i = from; i < t.size(); ++i)
                if (!t[i].quoted) return false;
            return true;
        };
        auto configuring = [&]() {
            if (started || machine) {
                err = name + " must come before the door starts";
                return false;
            }
            return true;
        };
        if (name == "args") {
            if (!configuring()) return false;
            if (!texts_only(1)) {
                err = "args takes quoted texts";
                return false;
            }
            for (size_t i = 1; i < t.size(); ++i) c.args.push_back(t[i].text);
            return true;
        }
        if (name == "time") {
            if (!configuring()) return false;
            if (t.size() != 2 || !parse_time_of_day(t[1].text, c)) {
                err = "time takes HH:MM:SS";
                return false;
            }
            return true;
        }
        if (name == "env") {
            if (!configuring()) return false;
            if (t.size() != 2 || !t[1].quoted || t[1].text.find('=') == std::string::npos ||
                t[1].text[0] == '=') {
                err = "env takes one text \"NAME=VALUE\"";
                return false;
            }
            c.env.push_back(t[1].text);
            return true;
        }
        if (name == "uart") {
            if (!configuring()) return false;
            return parse_uart(t, c, err);
        }

        Command cmd;
        cmd.line = number;
        if (name == "carrier" || name == "cts") {
            bool on;
            if (t.size() != 2 || !parse_on_off(t[1].text, &on)) {
                err = name + " takes on or off";
                return false;
            }
            // Before the door starts these set the lines at power-on.
            if (!started && !machine) {
                (name == "carrier" ? c.carrier : c.cts) = on;
                return true;
            }
            cmd.op = name == "carrier" ? Op::Carrier : Op::Cts;
            cmd.on = on;
        } else if (name == "caller") {
            if (t.size() < 2 || !texts_only(1)) {
                err = "caller takes quoted texts";
                return false;
            }
            cmd.op = Op::Caller;
            for (size_t i = 1; i < t.size(); ++i) cmd.text += t[i].text;
        } else if (name == "key") {
            cmd.op = Op::Key;
            if (!parse_keys(t, cmd, err)) return false;
        } else if (name == "wait") {
            cmd.op = Op::Wait;
            if (t.size() != 2 || t[1].quoted || !parse_duration(t[1].text, &cmd.duration)) {
                err = "wait takes a duration (N, Ns, Nm or Nt)";
                return false;
            }
        } else if (name == "expect" || name == "expect-local") {
            cmd.op = name == "expect" ? Op::Expect : Op::ExpectLocal;
            cmd.duration = DEFAULT_EXPECT_LIMIT;
            if (t.size() < 2 || t.size() > 3 || !t[1].quoted ||
                (t.size() == 3 && (t[2].quoted || !parse_duration(t[2].text, &cmd.duration)))) {
                err = name + " takes a text and optionally a duration";
                return false;
            }
            cmd.text = t[1].text;
        } else if (name == "end") {
            cmd.op = Op::End;
            cmd.duration = DEFAULT_END_LIMIT;
            if (t.size() > 2 || (t.size() == 2 && (t[1].quoted || !parse_duration(t[1].text, &cmd.duration)))) {
                err = "end takes optionally a duration";
                return false;
            }
        } else {
            err = "unknown command " + name;
            return false;
        }
        started = true;
        out.push_back(std::move(cmd));
        return true;
    }

    // ----------------------------------------------------------- assembly

    emu::Machine& assemble() {
        if (machine) return *machine;
        machine = std::make_unique<emu::Machine>(this);
        emu::PcOptions o;
        o.hour = cfg.hour;
        o.minute = cfg.minute;
        o.second = cfg.second;
        o.drive_c = dir;
        for (int i = 0; i < 4; ++i) {
            o.uarts[i] = cfg.uarts[i];
            o.lines[i] = lines[i].get();
        }
        emu::assemble_pc(*machine, o);
        machine->environment.clear();
        bool has_comspec = false;
        for (const std::string& e : cfg.env)
            if (lower(e.substr(0, e.find('='))) == "comspec") has_comspec = true;
        if (!has_comspec) machine->environment.push_back(DEFAULT_COMSPEC);
        for (const std::string& e : cfg.env) {
            // A later setting of the same name replaces the earlier one.
            std::string key = e.substr(0, e.find('=') + 1);
            auto& env = machine->environment;
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& x) { return x.compare(0, key.size(), key) == 0; }),
                      env.end());
            env.push_back(e);
        }
        carrier = cfg.carrier;
        cts = cfg.cts;
        apply_modem_lines();
        return *machine;
    }

    void apply_modem_lines() {
        for (emu::Uart* u : machine->uarts)
            if (u) u->set_modem_inputs(cts, true, carrier, false);
    }

    // -------------------------------------------------------- the script

    bool expect_met(const Command& c) {
        const std::string& s = c.op == Op::Expect ? caller : local;
        size_t& mark = c.op == Op::Expect ? caller_mark : local_mark;
        size_t& checked = c.op == Op::Expect ? caller_checked : local_checked;
        if (checked == s.size() && checked != mark) return false;  // nothing new since the last look
        // Only the bytes that came since the last look, and the tail before
        // them that a match could start in, need searching again.
        size_t from = mark;
        if (checked > mark + c.text.size()) from = checked - c.text.size();
        size_t pos = s.find(c.text, from);
        if (pos == std::string::npos) {
            checked = s.size();
            return false;
        }
        mark = pos + c.text.size();
        checked = mark;
        return true;
    }

    void next_step() {
        ++pc;
        step_started = false;
        step_deadline = NEVER;
    }

    void fail_expect(const Command& c) {
        expect_failed = true;
        failed_text = c.text;
    }

    // Run the commands that are due; throws StopRun when the run is over.
    void step_script(emu::Machine& m) {
        for (;;) {
            if (pc >= cmds.size()) {
                // A whole call ends with its script; a test's body runs on
                // until it returns or its limit.
                if (stop_at_script_end) throw StopRun{};
                return;
            }
            const Command& c = cmds[pc];
            if (!step_started) {
                step_started = true;
                step_deadline = c.duration > NEVER - m.now() ? NEVER : m.now() + c.duration;
                if (c.op == Op::Expect) caller_checked = caller_mark;
                if (c.op == Op::ExpectLocal) local_checked = local_mark;
            }
            switch (c.op) {
            case Op::Caller:
                for (char b : c.text) incoming.push_back({static_cast<uint8_t>(b), m.now()});
                break;
            case Op::Key:
                keys.insert(keys.end(), c.keys.begin(), c.keys.end());
                break;
            case Op::Carrier:
            case Op::Cts:
                (c.op == Op::Carrier ? carrier : cts) = c.on;
                apply_modem_lines();
                break;
            case Op::Wait:
                if (m.now() < step_deadline) return;
                break;
            case Op::Expect:
            case Op::ExpectLocal:
                if (expect_met(c)) break;
                if (m.now() >= step_deadline) {
                    fail_expect(c);
                    throw StopRun{};
                }
                return;
            case Op::End:
                // Done only by the door's exit, which never comes back here.
                if (m.now() >= step_deadline) throw StopRun{};
                return;
            }
            next_step();
        }
    }

    void feed_keys(emu::Machine& m) {
        while (!keys.empty() && m.keyboard && m.keyboard->push(keys.front())) keys.pop_front();
    }

    emu::Uart* open_uart(emu::Machine& m) {
        for (emu::Uart* u : m.uarts)
            if (u && u->opened()) return u;
        return nullptr;
    }

    // The caller's bytes wait on the line until the door has opened the
    // port, then enter it one character time after another.
    void feed_caller(emu::Machine& m) {
        // Only a port write opens or closes a port.
        if (m.port_writes() != ports_seen) {
            ports_seen = m.port_writes();
            emu::Uart* opened = open_uart(m);
            if (opened != receiver) {
                receiver = opened;
                open_seen = m.now();
                head_arrival = NEVER;
            }
        }
        emu::Uart* u = receiver;
        while (u && !incoming.empty()) {
            if (head_arrival == NEVER)
                head_arrival = std::max({incoming.front().queued, line_free_at, open_seen}) + u->char_time();
            if (m.now() < head_arrival) return;
            u->receive(incoming.front().byte);
            incoming.pop_front();
            line_free_at = head_arrival;
            head_arrival = NEVER;
        }
    }

    void check_limit(emu::Machine& m) {
        if (m.now() >= limit_at) throw StopRun{};
    }

    // emu::Wiring
    void service(emu::Machine& m) override {
        if (m.now() >= script_wake_at || script_look) {
            script_look = false;
            step_script(m);
            script_wake_at = pc < cmds.size() ? step_deadline : NEVER;
        }
        if (!keys.empty()) feed_keys(m);
        feed_caller(m);
        check_limit(m);
        // Until then the boundaries need no look, unless a port is written
        // (a port opened) or a line carries a byte (transmitted,
        // console_byte). Keys that did not fit wait for room, which the
        // door makes by reading one: they are offered at every boundary.
        Nanos next = std::min(script_wake_at, limit_at);
        if (!keys.empty()) next = m.now();
        if (!incoming.empty() && receiver != nullptr) next = std::min(next, head_arrival);
        m.service_again_at(next);
    }

    void idle(emu::Machine& m, Nanos deadline) override {
        Nanos target = std::min(deadline, limit_at);
        if (step_started) target = std::min(target, step_deadline);
        if (!incoming.empty() && head_arrival != NEVER) target = std::min(target, head_arrival);
        if (target > m.now()) m.advance_to(target);
    }

    // Whether the script waits for the caller's line or the local one: a
    // byte there is what it may be waiting for.
    bool script_expects(Op op) const { return pc < cmds.size() && cmds[pc].op == op; }
    // Whether the byte just come on that line (the last of `line`) may be
    // what the script waits for: only a byte that ends the awaited text can
    // complete it, so the script needs a look only then (and at its
    // deadline).
    bool may_meet(Op op, const std::string& line) const {
        if (!script_expects(op)) return false;
        const std::string& text = cmds[pc].text;
        if (text.empty()) return true;
        if (line.size() < text.size() || line.back() != text.back()) return false;
        return line.compare(line.size() - text.size(), text.size(), text) == 0;
    }

    void console_byte(uint8_t b) override {
        local += static_cast<char>(b);
        if (may_meet(Op::ExpectLocal, local)) {
            script_look = true;
            machine->service_now();
        }
    }

    void speaker(uint32_t hz) override {
        int64_t tick = emu::tick_at(machine->now());
        if (tone_on) {
            tones.back().ticks = tick - tones.back().start_tick;
            tone_on = false;
        }
        if (hz > 0) {
            tones.push_back({tick, hz, 0});
            tone_on = true;
        }
    }

    int16_t exec(const char* /*program*/, const char* /*tail*/) override {
        ++shell_runs;
        return 0;
    }

    void transmitted(uint8_t byte) {
        caller += static_cast<char>(byte);
        caller_times.push_back(machine->now());
        if (may_meet(Op::Expect, caller)) {
            script_look = true;
            machine->service_now();
        }
    }

    // ---------------------------------------------------------------- run

    // The UART goes on sending what it holds after the program has ended,
    // as the hardware does: let the machine run until the transmitters are
    // empty (the last bytes of a goodbye are on the line, not lost).
    void drain_transmitters(emu::Machine& m) {
        const Nanos give_up = m.now() + 10LL * 1000000000LL;
        for (;;) {
            Nanos next = NEVER;
            for (emu::Uart* u : m.uarts)
                if (u && u->transmitting()) next = std::min(next, u->next_event());
            if (next == NEVER || next > give_up) return;
            m.advance_to(next);
        }
    }

    void run(const std::function<void()>& body, Nanos limit) {
        emu::Machine& m = assemble();
        limit_at = limit > NEVER - m.now() ? NEVER : m.now() + limit;
        bool stopped = false;
        try {
            body();
        } catch (const emu::MachineExit& e) {
            exited = true;
            exit_code = e.code;
            drain_transmitters(m);
        } catch (const StopRun&) {
            stopped = true;
        }
        limit_at = NEVER;
        if (tone_on) speaker(0);
        if (stopped) return;
        // Nothing more can reach either line: an expect still to come is met
        // by what was sent already, or never.
        for (; pc < cmds.size(); next_step()) {
            const Command& c = cmds[pc];
            if (c.op != Op::Expect && c.op != Op::ExpectLocal) continue;
            if (!step_started) {
                step_started = true;
                if (c.op == Op::Expect) caller_checked = caller_mark;
                else local_checked = local_mark;
            }
            if (!expect_met(c)) {
                fail_expect(c);
                return;
            }
        }
    }

    std::string exit_line() const {
        if (expect_failed) return "expect failed: " + escape_text(failed_text);
        if (exited) return "exit " + std::to_string(exit_code);
        return "exit running";
    }
};

void SimLine::transmit(uint8_t byte) { impl_->transmitted(byte); }

// ------------------------------------------------------------------- Sim

namespace {

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

}  // namespace

std::string make_temp_folder(const std::string& prefix) {
    // A random name, taken only when this call made the folder (a name
    // that exists is passed over), then closed to everyone but its owner.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::string();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char letters[12];
        std::snprintf(letters, sizeof letters, "%08x", random());
        const fs::path dir = temp / (prefix + letters);
        if (fs::create_directory(dir, ec)) {
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
            return dir.string();
        }
    }
    return std::string();
}

Sim::Sim() : impl_(new Impl) {
    impl_->dir = make_temp_folder("sumbrel-sim-");
    if (impl_->dir.empty()) {
        std::perror("sumbrel-sim: temporary folder");
        std::abort();
    }
    impl_->own_dir = true;
}

Sim::Sim(const std::string& dir) : impl_(new Impl) { impl_->dir = dir; }

Sim::~Sim() {
    // The machine goes first: its devices hold the lines.
    impl_->machine.reset();
    if (impl_->own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(impl_->dir, ec);
    }
    delete impl_;
}

const std::string& Sim::dir() const { return impl_->dir; }

void Sim::write_file(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(impl_->dir) / name;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Sim::read_file(const std::string& name) const {
    std::ifstream in(std::filesystem::path(impl_->dir) / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Sim::file_exists(const std::string& name) const {
    return std::filesystem::exists(std::filesystem::path(impl_->dir) / name);
}

bool Sim::script(const std::string& text) { return impl_->parse(text); }

const std::string& Sim::error() const { return impl_->error; }

void Sim::run_door() {
    std::vector<std::string> args;
    args.push_back(PROGRAM_PATH);
    args.insert(args.end(), impl_->cfg.args.begin(), impl_->cfg.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    impl_->run([&] { door_main(static_cast<int>(args.size()), argv.data()); }, NEVER);
}

void Sim::run(const std::function<void()>& body, emu::Nanos limit) {
    impl_->stop_at_script_end = false;
    impl_->run(body, limit);
}

bool Sim::exited() const { return impl_->exited; }
int Sim::exit_code() const { return impl_->exit_code; }
bool Sim::expect_failed() const { return impl_->expect_failed; }
std::string Sim::exit_line() const { return impl_->exit_line(); }
const std::string& Sim::caller() const { return impl_->caller; }
const std::vector<emu::Nanos>& Sim::caller_times() const { return impl_->caller_times; }
const std::string& Sim::local() const { return impl_->local; }

std::string Sim::screen_row(int row) const {
    std::string out;
    const emu::Video* v = impl_->machine ? impl_->machine->video : nullptr;
    for (int col = 0; col < emu::SCREEN_COLUMNS; ++col) out += static_cast<char>(v ? v->char_at(row, col) : ' ');
    return out;
}

uint8_t Sim::attr(int row, int col) const {
    const emu::Video* v = impl_->machine ? impl_->machine->video : nullptr;
    return v ? v->attr_at(row, col) : 0x07;
}

int Sim::cursor_row() const {
    const emu::Video* v = impl_->machine ? impl_->machine->video : nullptr;
    return v ? v->cursor_row() : 0;
}

int Sim::cursor_col() const {
    const emu::Video* v = impl_->machine ? impl_->machine->video : nullptr;
    return v ? v->cursor_col() : 0;
}

const std::vector<Tone>& Sim::tones() const { return impl_->tones; }
int Sim::shell_runs() const { return impl_->shell_runs; }

emu::Machine& Sim::machine() { return impl_->assemble(); }

std::string Sim::output() const {
    std::string out = exit_line() + "\n";
    out += "--- caller\n" + escape_bytes(impl_->caller);
    out += "--- local\n" + escape_bytes(impl_->local);
    out += "--- screen\n";
    for (int row = 0; row < emu::SCREEN_ROWS; ++row) {
        for (char c : screen_row(row)) out += cp437_to_utf8(static_cast<uint8_t>(c));
        out += '\n';
    }
    out += "--- attrs\n";
    for (int row = 0; row < emu::SCREEN_ROWS; ++row) {
        for (int col = 0; col < emu::SCREEN_COLUMNS; ++col) out += hex2(attr(row, col));
        out += '\n';
    }
    out += "--- speaker\n";
    for (const Tone& t : impl_->tones)
        out += std::to_string(t.start_tick) + " " + std::to_string(t.hz) + " " + std::to_string(t.ticks) + "\n";
    out += "--- machine\n";
    const emu::Machine* m = impl_->machine.get();
    if (m == nullptr) return out;
    std::vector<int> irq_vectors;
    for (int i = 0; i < 4; ++i) {
        const emu::Uart* u = m->uarts[i];
        if (u == nullptr) continue;
        emu::Uart::Registers r = u->registers();
        out += "uart COM" + std::to_string(i + 1) + " dll=" + hex2(r.dll) + " dlm=" + hex2(r.dlm) +
               " lcr=" + hex2(r.lcr) + " ier=" + hex2(r.ier) + " fcr=" + hex2(r.fcr) + " mcr=" + hex2(r.mcr) +
               "\n";
        int v = 8 + u->irq();
        if (std::find(irq_vectors.begin(), irq_vectors.end(), v) == irq_vectors.end()) irq_vectors.push_back(v);
    }
    if (m->pic) out += "pic mask=" + hex2(m->pic->mask()) + "\n";
    std::vector<int> vectors = {0x10, 0x1B, 0x23};
    vectors.insert(vectors.end(), irq_vectors.begin(), irq_vectors.end());
    for (int n : vectors) {
        uint8_t v = static_cast<uint8_t>(n);
        out += "vector " + hex2(v) + "h=" + (m->vector(v) == m->power_on_vector(v) ? "bios" : "door") + "\n";
    }
    out += "shell runs=" + std::to_string(impl_->shell_runs) + "\n";
    return out;
}

}  // namespace sim

// The host wiring: real time, the sysop's terminal, the caller's lines, the
// speaker and the shell.
#include "platform/host/host_wiring.h"

#include <algorithm>
#include <cstdlib>

#include "platform/emu/keyboard.h"
#include "platform/emu/uart.h"
#include "platform/emu/video.h"
#include "platform/host/consoles.h"
#include "platform/host/hangup.h"
#include "platform/host/sysop/node_state.h"
#include "platform/host/lines.h"
#include "platform/host/page_hook.h"
#include "platform/host/terminal.h"

namespace host {

RealClock::RealClock() : start_ns_(monotonic_ns()) {}

emu::Nanos RealClock::now() const { return monotonic_ns() - start_ns_; }

HostWiring::HostWiring(Terminal* terminal, Sound* sound) : terminal_(terminal), sound_(sound) {}

HostWiring::~HostWiring() = default;

void HostWiring::attach_line(emu::Machine& m, int com, HostLine* line) {
    if (com < 0 || com >= 4) return;
    lines_[com] = line;
    if (line != nullptr && hung_up_) line->hang_up();
    if (line != nullptr && receive_room_) line->set_receive_room(receive_room_);
    if (line != nullptr && m.uarts[com] != nullptr) {
        catch_up(m);
        line->service(*m.uarts[com], m.now());
    }
}

void HostWiring::catch_up(emu::Machine& m) {
    emu::Nanos now = clock_.now();
    real_at_ = now;
    clock_read_at_ = m.boundaries();
    if (now > m.now()) m.advance_to(now);
}

// What came from the terminal and the lines since the last look.
void HostWiring::look(emu::Machine& m, bool quiet) {
    looked_calls_ = m.boundaries();
    looked_at_ = real_at_;
    if (!hung_up_ && hangup_signal() != 0) hang_up(m);
    if (terminal_ != nullptr && !in_shell_ && m.keyboard != nullptr)
        terminal_->read_and_decode(*m.keyboard, m.now(), quiet);
    if (console_server_ != nullptr) {
        console_server_->service(m.now(), quiet);
        if (!in_shell_ && m.keyboard != nullptr) console_server_->take_keys(*m.keyboard, m.now());
    }
    for (int i = 0; i < 4; ++i)
        if (lines_[i] != nullptr && m.uarts[i] != nullptr) lines_[i]->service(*m.uarts[i], m.now(), quiet);
    if (page_hook_ != nullptr) page_hook_->service();
    // Until the door has read who is calling (its first moments), at every
    // look: the consoles and the call log have the caller's name at once.
    if (node_tracker_ != nullptr &&
        (m.now() - refreshed_at_ >= REFRESH_INTERVAL ||
         (m.now() < EARLY_REFRESH && node_tracker_->state().caller.empty()))) {
        refreshed_at_ = m.now();
        node_tracker_->refresh();
    }
    note_holding();
}

void HostWiring::hang_up(emu::Machine& m) {
    hung_up_ = true;
    for (HostLine* l : lines_)
        if (l != nullptr) l->hang_up();
    bool watching = false;
    for (int i = 0; i < 4; ++i) watching = watching || (m.uarts[i] != nullptr && m.uarts[i]->opened());
    // The exit status of a call that was hung up, -99 as DOS hands it on.
    constexpr int HUNG_UP_STATUS = 157;
    if (!watching) throw emu::MachineExit{HUNG_UP_STATUS};
}

void HostWiring::note_holding() {
    holding_ = false;
    for (HostLine* l : lines_) holding_ = holding_ || (l != nullptr && l->holding());
}

void HostWiring::flush_lines() {
    for (HostLine* l : lines_)
        if (l != nullptr) l->flush();
}

bool HostWiring::draw(emu::Machine& m) {
    drawn_at_ = real_at_;
    if (m.video == nullptr) return false;
    if (terminal_ != nullptr) terminal_->draw(*m.video);
    if (console_server_ != nullptr) console_server_->draw(*m.video);
    int cursor = m.video->cursor_row() * emu::SCREEN_COLUMNS + m.video->cursor_col();
    bool changed = m.video->cell_changes() != drawn_cells_ || cursor != drawn_cursor_;
    drawn_cells_ = m.video->cell_changes();
    drawn_cursor_ = cursor;
    return changed;
}

void HostWiring::service(emu::Machine& m) {
    // Reading the real clock was half the cost of a busy door's platform
    // call (in a virtual machine reading the TSC is slow); every few calls
    // keeps the machine's time within a microsecond or two of it, and every
    // wait (HostWiring::idle) reads it anyway.
    uint64_t calls = m.boundaries();
    if (calls - clock_read_at_ >= CALLS_PER_CLOCK) catch_up(m);
    // The door calls the platform at a high rate while it works: looking at
    // the outside world at every call would cost a system call each. The
    // interval is the real clock's: a machine running ahead of it (a paced
    // line's burst) is not looked at more often for that.
    if (calls - looked_calls_ >= CALLS_PER_LOOK || real_at_ - looked_at_ >= LOOK_INTERVAL) {
        look(m);
    } else if (holding_) {
        for (int i = 0; i < 4; ++i)
            if (lines_[i] != nullptr && lines_[i]->holding() && m.uarts[i] != nullptr) lines_[i]->feed_held(*m.uarts[i]);
        note_holding();
    }
    if (!in_shell_ && real_at_ - drawn_at_ >= DRAW_INTERVAL) draw(m);
    // Nothing above is due before the next reading of the clock, unless a
    // line holds bytes for the UART (fed at every boundary) or a port is
    // written: the boundaries in between cost no call here.
    if (!holding_) m.service_skip(static_cast<int>(CALLS_PER_CLOCK - 1 - (calls - clock_read_at_)));
}

emu::Nanos HostWiring::run_ahead(emu::Machine& m) const {
    emu::Nanos ahead = 0;
    for (int i = 0; i < 4; ++i)
        if (lines_[i] != nullptr && m.uarts[i] != nullptr) ahead = std::max(ahead, lines_[i]->run_ahead(*m.uarts[i]));
    return std::min(ahead, MAX_RUN_AHEAD);
}

void HostWiring::idle(emu::Machine& m, emu::Nanos deadline) {
    if (hung_up_) {
        flush_lines();
        // Nobody waits on a door whose call was hung up: its clock runs on
        // to what it waits for without sleeping, so a pause of its own (a
        // page's tune) cannot hold it from its next look at the carrier.
        // A whole tick at a time (a device's own events, such as a tone's
        // timer, come far more often); tick_start rounds down, so the tick
        // that starts at now may be the one tick_at names.
        int64_t tick = emu::tick_at(m.now()) + 1;
        if (emu::tick_start(tick) <= m.now()) ++tick;
        m.advance_to(emu::tick_start(tick));
        if (real_at_ - drawn_at_ >= DRAW_INTERVAL) draw(m);
        look(m);
        return;
    }
    emu::Nanos until = deadline;
    if (terminal_ != nullptr) {
        emu::Nanos t = terminal_->next_deadline();
        if (t < until) until = t;
    }
    if (console_server_ != nullptr) {
        emu::Nanos t = console_server_->next_deadline();
        if (t < until) until = t;
    }
    for (HostLine* l : lines_) {
        if (l == nullptr) continue;
        emu::Nanos t = l->next_deadline();
        if (t < until) until = t;
    }
    // A paced line sending: time jumps to the next event (the byte shifted
    // out) while that keeps the machine within a FIFO's worth of the real
    // clock, as a 16550 takes that many bytes at once; past it the door
    // sleeps until the real clock has caught up with the machine's, and
    // writes out what it sent meanwhile. So it wakes once per FIFO's
    // worth, and the caller still gets the bytes at the line's rate.
    emu::Nanos ahead = run_ahead(m);
    if (ahead > 0 && until > m.now()) {
        emu::Nanos now = clock_.now();
        real_at_ = now;
        if (until > now && until - now <= ahead) {
            m.advance_to(until);
            return;
        }
    }
    flush_lines();
    std::vector<Waitable>& waits = idle_waits_;
    waits.clear();
    if (terminal_ != nullptr && terminal_->fd() >= 0) waits.push_back({terminal_->fd(), WAIT_READ, 0});
    add_line_waits(waits);
    emu::Nanos now = clock_.now();
    real_at_ = now;
    // A door sending at the line's rate sleeps often: the screen is drawn
    // at most every DRAW_INTERVAL then, and always before a longer sleep,
    // so what it shows is never older than that.
    if (now - drawn_at_ >= DRAW_INTERVAL || until - now >= DRAW_INTERVAL) {
        // A drawing may have taken a while; with nothing new on the screen
        // it took next to nothing, and the clock (slow to read in a virtual
        // machine) is not read again for it.
        if (draw(m)) now = clock_.now();
    }
    bool quiet = false;
    if (until > now) {
        // A door waiting at a prompt wakes at every tick: this wait is then
        // its only system call.
        int ready = wait_for(waits.data(), waits.size(), until - now);
        quiet = ready == 0;
        // A caller's byte that woke the wait is read at once, however
        // recently the line last looked.
        if (ready > 0)
            for (HostLine* l : lines_)
                if (l != nullptr) l->poll_woke();
    }
    catch_up(m);
    // Whatever woke the wait is taken at once.
    look(m, quiet);
}

void HostWiring::console_byte(uint8_t b) {
    if (terminal_ != nullptr) terminal_->console_byte(b);
    if (console_log_ >= 0) append_byte(console_log_, b);
}

bool HostWiring::standard_error(const uint8_t* bytes, uint16_t n) {
    if (!report_) return false;
    // A line longer than this is told in pieces rather than held.
    constexpr size_t REPORT_LINE_MAX = 4096;
    for (uint16_t i = 0; i < n; ++i) {
        char c = static_cast<char>(bytes[i]);
        if (c != '\r' && c != '\n') report_line_ += c;
        if (c == '\n' || report_line_.size() >= REPORT_LINE_MAX) {
            if (!report_line_.empty()) report_(report_line_);
            report_line_.clear();
        }
    }
    return true;
}

void HostWiring::speaker(uint32_t hz) {
    if (sound_ != nullptr) sound_->speaker(hz, clock_.now());
}

int16_t HostWiring::exec(const char* program, const char* /*tail*/) {
    // The door's tail is for a DOS command interpreter; the host's shell
    // runs interactively as it is.
    if (in_shell_) return DOS_EACCES;
    emu::Machine& m = emu::Machine::current();
    flush_lines();
    draw(m);
    std::vector<std::string> argv = {shell_program(program, std::getenv("SHELL"))};
    in_shell_ = true;
    if (node_tracker_ != nullptr) node_tracker_->shell(true);
    int16_t r = run_shell(m, argv, *this);
    in_shell_ = false;
    if (node_tracker_ != nullptr) node_tracker_->shell(false);
    catch_up(m);
    draw(m);
    return r;
}

void HostWiring::door_notice(uint8_t event, const char* text) {
    hangup_call_ending(event);
    if (page_hook_ != nullptr) page_hook_->notice(event, text);
    if (node_tracker_ != nullptr) node_tracker_->notice(event, text);
}

WaitHandle HostWiring::terminal_handle() { return terminal_ != nullptr ? terminal_->fd() : NO_HANDLE; }

int HostWiring::read_keys(uint8_t* buffer, int room) {
    int got = terminal_ != nullptr ? terminal_->read_raw(buffer, room) : -1;
    if (console_server_ == nullptr || !console_server_->is_open()) return got;
    // With a console socket there is always a keyboard: a console may
    // attach at any time to type into the shell.
    if (got < 0) got = 0;
    return got + console_server_->read_raw(buffer + got, room - got);
}

void HostWiring::add_line_waits(std::vector<Waitable>& waits) {
    constexpr int MAX_WAITS_PER_LINE = 4;
    for (HostLine* l : lines_) {
        if (l == nullptr) continue;
        size_t at = waits.size();
        waits.resize(at + MAX_WAITS_PER_LINE);
        int n = l->waits(waits.data() + at, MAX_WAITS_PER_LINE);
        waits.resize(at + static_cast<size_t>(n < 0 ? 0 : n));
    }
    // The consoles are waited on wherever the lines are (the idle sleep,
    // the shell's loop).
    if (console_server_ != nullptr) console_server_->add_waits(waits);
}

void HostWiring::serve_lines(emu::Machine& m) {
    catch_up(m);
    for (int i = 0; i < 4; ++i)
        if (lines_[i] != nullptr && m.uarts[i] != nullptr) lines_[i]->service(*m.uarts[i], m.now());
    m.deliver_interrupts();
    flush_lines();
    if (console_server_ != nullptr) {
        console_server_->service(m.now(), false);
        // A console attached during the shell is sent the screen at once.
        if (m.video != nullptr) console_server_->draw(*m.video);
    }
}

void HostWiring::redraw(emu::Machine& m) { draw(m); }

void HostWiring::finish(emu::Machine& m) {
    flush_lines();
    draw(m);
}

}  // namespace host

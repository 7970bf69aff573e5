// What carries the caller's bytes under a HostLine (lines.h): the system's
// part of a line, implemented in posix/ (and win32/). The HostLine above it
// is portable: options, telnet and UTF-8, pacing, gathering and holding, the
// UART's modem inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/host/system.h"

namespace host {

enum class LineKind { Device, Listen, Connect, Fd, Stdio };

// A serial device's modem inputs.
struct ModemInputs {
    bool cts = false, dsr = false, dcd = false, ri = false;
};

class LineTransport {
public:
    virtual ~LineTransport() = default;

    // What read() and write() say instead of a count.
    static constexpr long NOTHING_NOW = 0;
    static constexpr long FULL = -1;   // write: no room now
    static constexpr long ENDED = -2;  // the call has ended for good
    // write: the call has ended, found while asking for room (no write was
    // tried, so the line counts as full, not as refused).
    static constexpr long ENDED_ASKING = -3;

    // Reads up to n bytes without waiting: the count, NOTHING_NOW, or ENDED.
    virtual long read(uint8_t* buffer, size_t n) = 0;
    // Writes up to n bytes without waiting: the count taken, FULL, ENDED or
    // ENDED_ASKING. A short count keeps the rest for the caller to retry.
    virtual long write(const uint8_t* bytes, size_t n) = 0;
    // Looks without waiting: whether there is something to read (or the end
    // of it), and whether there is room to write. False: the look failed.
    virtual bool look(bool* readable, bool* writable) = 0;
    // The handles to wait on for reading (want_read) and for room to write
    // (want_write): at most `capacity` entries; returns how many.
    virtual int waits(Waitable* out, int capacity, bool want_read, bool want_write) const = 0;
    // Whether waits() covers the line: false for one that must be looked at
    // without waiting at every look (the wiring's quiet wake tells nothing
    // of it).
    virtual bool waitable() const { return true; }
    // Waits up to `ms` for room to write (the line's last words at its end).
    virtual void wait_writable(int ms) = 0;
    // The handle the caller's bytes arrive on.
    virtual WaitHandle handle() const = 0;

    // A serial device with modem lines (not a pseudo-terminal).
    virtual bool has_modem_lines() const { return false; }
    virtual void set_control(bool /*dtr*/, bool /*rts*/) {}
    // What the door programmed into the UART (known), or the port's rate and
    // format as the BBS left them, with only the raw mode set (not known).
    virtual void set_format(uint16_t /*divisor*/, uint8_t /*lcr*/, bool /*known*/) {}
    // False: the lines could not be read now (the last ones stand).
    virtual bool modem_inputs(ModemInputs* /*in*/) { return false; }

    // The caller's address ("ADDR:PORT", "[ADDR]:PORT") on a TCP socket,
    // else empty.
    virtual std::string peer_address() const { return ""; }
};

// The line's target (SUMBREL_COMn without its options) as this system knows
// it; false: not a line here.
bool classify_line(const std::string& target, LineKind* kind);
// The forms of a target this system takes, for the error of one it does not.
const char* line_forms();
// A COM port's line when SUMBREL_COMn is unset or empty.
std::string default_line(int com_index);

// Opens the transport (see open_line in lines.h for `notice` and `wait`).
// Null with one line in *error, which starts with `com` (such as "COM1").
using CallerWait = std::function<bool(WaitHandle listener)>;
std::unique_ptr<LineTransport> open_transport(LineKind kind, const std::string& target, const std::string& com,
                                              std::string* error, const std::function<void(const std::string&)>& notice,
                                              const CallerWait& wait);

// "HOST:PORT" (HOST may be empty or [v6]); false when it is not that form.
bool split_host_port(const std::string& text, std::string& host_part, std::string& port);

}  // namespace host

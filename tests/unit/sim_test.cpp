// The sim wiring: script parsing, escapes and durations, keys fed as the
// BIOS buffer frees, caller bytes at the programmed rate, expect and end,
// and reproducible runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/emu/keyboard.h"
#include "platform/emu/machine.h"
#include "platform/emu/uart.h"
#include "platform/sim/sim.h"

namespace {

using emu::Nanos;

// Times are nanoseconds of the machine's own clock, not the host's, so products such as 180 *
// SECOND need a 64-bit constant.
constexpr Nanos SECOND = 1000000000LL;
constexpr uint16_t COM1 = 0x3F8;

// -- a few door-like steps for test bodies, through the platform interface

uint16_t bios_ticks() {
    // Only DX, the low word of the count, is returned. It wraps every 65536 ticks, which
    // wait_ticks allows for.
    REGS r{};
    r.h.ah = 0x00;  // INT 1Ah 00h: read the tick count
    int86(0x1A, &r, &r);
    return r.x.dx;
}

void wait_ticks(int n) {
    uint16_t start = bios_ticks();
    // The cast makes the difference wrap with the counter: from 65534 to 1 is -65533 as an int but
    // 3 as a uint16_t. Without it the loop would run on after a wrap. The first tick is already
    // partly over at the start, so a wait of n ticks lasts between n-1 and n whole ticks.
    while (static_cast<uint16_t>(bios_ticks() - start) < n) {
    }
}

// Looks without taking: the key stays in the buffer for read_key. The call also costs machine
// time, so the tests use it as their idle poll.
bool key_ready() {
    REGS r{};
    r.h.ah = 0x01;  // INT 16h 01h: key waiting?
    int86(0x16, &r, &r);
    return (r.x.flags & 0x40) == 0;  // ZF clear: a key
}

uint16_t read_key() {
    REGS r{};
    r.h.ah = 0x00;  // INT 16h 00h: wait for a key and take it
    int86(0x16, &r, &r);
    // The whole word is returned, scan code in the high byte and character in the low one, so that
    // keys can be compared exactly. Callers wanting the character mask with 0xFF.
    return r.x.ax;
}

// 8N1 at 115200/divisor, receive interrupt enabled and OUT2 up: the port is
// open as the door opens it. Interrupts stay off, so the test polls.
void open_com1(uint16_t divisor) {
    disable();
    outportb(COM1 + emu::UART_LCR, 0x80);  // DLAB to reach the divisor
    outportb(COM1 + emu::UART_DLL, static_cast<uint8_t>(divisor & 0xFF));
    outportb(COM1 + emu::UART_DLM, static_cast<uint8_t>(divisor >> 8));
    // One write sets 8 data bits, no parity and one stop bit, and clears DLAB. It must come before
    // the IER write: while DLAB is set, that offset reaches the divisor's high byte instead.
    outportb(COM1 + emu::UART_LCR, 0x03);
    outportb(COM1 + emu::UART_IER, 0x01);
    outportb(COM1 + emu::UART_MCR, 0x0B);  // DTR, RTS, OUT2
}

void send_com1(uint8_t b) {
    // Writing before the holding register is empty would overwrite the byte still waiting there.
    // The status reads themselves move the clock on, so the wait ends.
    while ((inportb(COM1 + emu::UART_LSR) & 0x20) == 0) {  // THRE
    }
    outportb(COM1 + emu::UART_THR, b);
}

// A door that does nothing but wait at a prompt.
[[noreturn]] void idle_forever() {
    // The call in the loop matters: machine time passes in platform calls, and the script acts and
    // the run is ended from there. An empty loop would hang the test.
    for (;;) key_ready();
}

// ------------------------------------------------------------------ parser

TEST(SimScript, MalformedScriptsAreRefusedWithTheirLine) {
    struct Case {
        const char* script;
        const char* why;
    };
    const Case cases[] = {
        {"frobnicate", "unknown command"},
        {"caller \"abc", "unterminated text"},
        {"caller \"a\\qb\"", "unknown escape"},
        {"caller \"\\x4\"", "one hex digit"},
        {"caller \"\\xZZ\"", "no hex digits"},
        {"caller abc", "caller text not quoted"},
        {"caller", "caller without text"},
        {"args SUMBREL.CNF", "args not quoted"},
        {"time 24:00:00", "hour out of range"},
        {"time 12:60:00", "minute out of range"},
        {"time 9:00:00", "time not HH:MM:SS"},
        {"env \"NOEQUALS\"", "env without ="},
        {"uart COM5 16550", "no such port"},
        {"uart COM1 16551", "unknown chip"},
        {"uart COM3 16550 3E8", "base without IRQ"},
        {"uart COM3 16550 3G8 4", "bad base"},
        {"uart COM3 16550 3E8 8", "IRQ out of range"},
        {"carrier maybe", "carrier not on/off"},
        {"key NoSuchKey", "unknown key name"},
        {"key", "key without anything"},
        {"wait", "wait without duration"},
        {"wait 5h", "unknown unit"},
        {"wait -5", "negative duration"},
        {"wait 99999999999s", "duration too long"},
        {"expect", "expect without text"},
        {"expect abc", "expect text not quoted"},
        {"expect \"a\" 5x", "bad expect duration"},
        {"end \"soon\"", "end with a text"},
        {"wait 1\nargs \"A\"", "args after the door started"},
        {"caller \"x\"\ntime 10:00:00", "time after the door started"},
        {"\"caller\"", "quoted command"},
    };
    for (const Case& c : cases) {
        sim::Sim s;
        EXPECT_FALSE(s.script(c.script)) << c.why;
        // In the two-line cases the first line is valid and the second is at fault, so a newline
        // in the script is enough to tell which line must be named.
        std::string first_bad_line = std::string(c.script).find('\n') == std::string::npos ? "line 1" : "line 2";
        EXPECT_EQ(s.error().rfind(first_bad_line + ":", 0), 0u) << c.why << ": " << s.error();
    }
}

TEST(SimScript, WellFormedScriptsAreTaken) {
    sim::Sim s;
    // The script is only parsed here, never run. args, time and env stand ahead of the first wait
    // or caller, after which they would be refused. Backslashes are escaped twice, once for C++
    // and once for the script, so four in this source give one in the argument.
    EXPECT_TRUE(s.script(
        "# a comment line\n"
        "\n"
        "args \"C:\\\\CFG\\\\SUMBREL.CNF\" \"second\"   # trailing comment\n"
        "time 23:59:58\n"
        "env \"COMSPEC=C:\\\\DOS\\\\COMMAND.COM\"\n"
        "uart COM2 none\n"
        "uart COM3 8250 3E8h 5\n"
        "uart COM4 16450 0x2E8 3\n"
        "carrier off\n"
        "cts on\n"
        "caller \"#not a comment\\r\\n\\t\\\"\\x1B\\xff\"\n"
        "key F10 C-F10 Home End PgUp PgDn Up Down Left Right Esc Enter Bksp C-Break\n"
        "key \"Hi\\x0b\"\n"
        "wait 3\nwait 3s\nwait 2m\nwait 18t\n"
        "expect \"a\" 10s\nexpect-local \"b\"\n"
        "carrier on\n"
        "wait 1s# a comment right after a word\n"
        "end 1m\n"))
        << s.error();
}

TEST(SimScript, AMalformedTextTakesNothing) {
    sim::Sim s;
    // The valid wait comes first on purpose: a parser that took commands as it read them would
    // have kept it, and the args below would then be refused.
    ASSERT_FALSE(s.script("wait 1s\nbogus\n"));
    // The wait of the refused text was not taken: args may still come.
    EXPECT_TRUE(s.script("args \"A\"\nwait 1s\n")) << s.error();
}

// ----------------------------------------------------------------- escapes

TEST(SimEscapes, BytesAreWrittenAsScriptsWriteThem) {
    struct Case {
        std::string bytes, escaped;
    };
    // A line break follows each escaped line feed, and an unfinished last line is closed with one.
    // So "a\r\nb" fills two lines, "\r\n\r\n" gets no third, and empty input gives nothing. The
    // case with a zero byte passes its length, as the zero would otherwise end the string at once.
    const Case cases[] = {
        {"", ""},
        {"abc", "abc\n"},
        {"a\r\nb", "a\\r\\n\nb\n"},
        {"\r\n\r\n", "\\r\\n\n\\r\\n\n"},
        {"\x1b[0;1;33m", "\\x1b[0;1;33m\n"},
        {"say \"hi\" \\ \t", "say \\\"hi\\\" \\\\ \\t\n"},
        {std::string("\x00\x07\x7f\x80\xff", 5), "\\x00\\x07\\x7f\\x80\\xff\n"},
        {"~ !", "~ !\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::escape_bytes(c.bytes), c.escaped);
    // Unlike escape_bytes, this adds no line breaks, so the result fits between the quotes of a
    // script or into an exit line.
    EXPECT_EQ(sim::escape_text("a\nb\x1b"), "a\\nb\\x1b");
}

// Every byte written with the output's escapes reads back through a script's
// text as itself.
TEST(SimEscapes, EveryByteRoundTripsThroughAScriptText) {
    std::string all;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    sim::Sim s;
    ASSERT_TRUE(s.script("expect-local \"" + sim::escape_text(all) + "\" 1s\n")) << s.error();
    s.run([&] {
        // The bytes go to the console wiring directly, so no DOS or BIOS output call can act on
        // the control codes among them.
        for (char c : all) emu::Machine::current().wiring().console_byte(static_cast<uint8_t>(c));
        idle_forever();
    });
    EXPECT_FALSE(s.expect_failed()) << s.exit_line();
}

TEST(SimEscapes, Cp437ShowsItsGlyphs) {
    // Codes that act as controls elsewhere have pictures here: 7 is a bullet and 0x1B a left
    // arrow. 0 becomes an ordinary space, while 0xFF becomes a no-break space, which looks the
    // same but is a different string.
    EXPECT_EQ(sim::cp437_to_utf8(0), " ");
    EXPECT_EQ(sim::cp437_to_utf8('A'), "A");
    EXPECT_EQ(sim::cp437_to_utf8(1), "\u263A");
    EXPECT_EQ(sim::cp437_to_utf8(7), "\u2022");
    EXPECT_EQ(sim::cp437_to_utf8(0x1B), "\u2190");
    EXPECT_EQ(sim::cp437_to_utf8(0x7F), "\u2302");
    EXPECT_EQ(sim::cp437_to_utf8(0x80), "\u00C7");
    EXPECT_EQ(sim::cp437_to_utf8(0xB3), "\u2502");
    EXPECT_EQ(sim::cp437_to_utf8(0xDB), "\u2588");
    EXPECT_EQ(sim::cp437_to_utf8(0xE1), "\u00DF");
    EXPECT_EQ(sim::cp437_to_utf8(0xFF), "\u00A0");
}

// --------------------------------------------------------------- durations

TEST(SimScript, DurationsInTheirUnits) {
    struct Case {
        const char* duration;
        Nanos length;
    };
    const Case cases[] = {
        {"7", 7 * SECOND},
        {"7s", 7 * SECOND},
        {"3m", 180 * SECOND},
        {"18t", emu::tick_start(18)},
        {"1t", emu::tick_start(1)},
        {"0", 0},
    };
    for (const Case& c : cases) {
        sim::Sim s;
        // The key serves as the probe: it can be typed only after the wait, so its arrival marks
        // the wait's end. Tick lengths are taken from tick_start rather than from a rounded tick
        // multiplied up.
        ASSERT_TRUE(s.script(std::string("wait ") + c.duration + "\nkey \"x\"\n")) << s.error();
        Nanos started = -1, typed = -1;
        s.run([&] {
            started = emu::Machine::current().now();
            while (!key_ready()) {
            }
            typed = emu::Machine::current().now();
        });
        // The key after the wait came once the wait was over, and not before.
        Nanos waited = typed - started;
        // The margins are counted in platform calls because the door sees the key only when it
        // polls, and the script's start and the door's first clock reading need not fall on the
        // same call.
        EXPECT_GE(waited, c.length - 2 * emu::PLATFORM_CALL_COST) << c.duration;
        EXPECT_LE(waited, c.length + 10 * emu::PLATFORM_CALL_COST) << c.duration;
        // The body returned without calling dos_exit, so no exit code is reported.
        EXPECT_EQ(s.exit_line(), "exit running");
    }
}

// -------------------------------------------------------------------- keys

TEST(SimKeys, MoreKeysThanTheBufferHoldsAllArriveInOrder) {
    const std::string typed = "THE QUICK BROWN FOX JUMPS OVER 1234";  // 35 keys
    sim::Sim s;
    // These are 36 keys with Enter, more than twice the 15 a BIOS buffer holds. The closing wait
    // leaves the script unfinished while the door reads them.
    ASSERT_TRUE(s.script("key \"" + typed + "\" Enter\nwait 1m\n")) << s.error();
    std::string got;
    int free_while_full = -1;
    uint16_t last = 0;
    s.run([&] {
        wait_ticks(3);  // the door is busy: the buffer fills
        // Zero free slots shows that the buffer really filled. Otherwise the test could pass
        // without a key ever having had to wait for room.
        free_while_full = emu::Machine::current().keyboard->free_slots();
        for (size_t i = 0; i < typed.size(); ++i) got += static_cast<char>(read_key() & 0xFF);
        last = read_key();
    });
    EXPECT_EQ(free_while_full, 0);
    EXPECT_EQ(got, typed);
    uint16_t enter;
    ASSERT_TRUE(emu::key_word_by_name("Enter", &enter));
    EXPECT_EQ(last, enter);
}

TEST(SimKeys, TextsAreTypedAsTheirKeys) {
    sim::Sim s;
    ASSERT_TRUE(s.script("key \"a\\x0b\\r\"\nwait 1m\n")) << s.error();
    std::vector<uint16_t> words;
    s.run([&] {
        for (int i = 0; i < 3; ++i) words.push_back(read_key());
    });
    // Whole key words are compared, so the scan codes must match too and not just the characters.
    EXPECT_EQ(words, (std::vector<uint16_t>{emu::key_word_for_char('a'), emu::key_word_for_char(0x0B),
                                            emu::key_word_for_char('\r')}));
}

// ------------------------------------------------------------- caller line

TEST(SimCaller, BytesWaitForThePortAndEnterAtTheProgrammedRate) {
    sim::Sim s;
    ASSERT_TRUE(s.script("caller \"HELLO\"\nwait 1m\n")) << s.error();
    std::string got;
    std::vector<Nanos> at;
    Nanos opened_at = 0;
    s.run([&] {
        // The caller's text is due from the start of the script, long before the port has a rate.
        // Bytes delivered or dropped in this second would show as wrong text or a wrong first
        // arrival time.
        wait_ticks(18);  // about a second before the door opens the port
        open_com1(48);   // 2400 bps
        opened_at = emu::Machine::current().now();
        while (got.size() < 5) {
            if (inportb(COM1 + emu::UART_LSR) & 0x01) {  // DR
                // Reading the byte clears DR, so each byte is counted once. Its time is noted
                // right after, which keeps got and at the same length.
                got += static_cast<char>(inportb(COM1 + emu::UART_RBR));
                at.push_back(emu::Machine::current().now());
            } else {
                key_ready();  // an idle poll, as the door's wait makes
            }
        }
    });
    // An assertion rather than an expectation, because at[0] below exists only if bytes came in.
    ASSERT_EQ(got, "HELLO");
    // Ten bits at 2400 bps take 4166666 ns, about 4.2 ms. The slack covers the polls between a
    // byte's arrival and its being noticed.
    const Nanos char_time = 10 * SECOND / 2400;  // start, 8 data, stop bits
    const Nanos slack = 20 * emu::PLATFORM_CALL_COST;
    // The first byte also needs a full character time counted from the opening, so it started down
    // the line then and had not been waiting in the receiver.
    EXPECT_GE(at[0] - opened_at, char_time - slack);
    EXPECT_LE(at[0] - opened_at, char_time + slack);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], char_time - slack) << i;
        EXPECT_LE(at[i] - at[i - 1], char_time + slack) << i;
    }
}

TEST(SimCaller, SentBytesAreRecordedWithTheirTimes) {
    sim::Sim s;
    ASSERT_TRUE(s.script("expect \"ok\\r\\n\" 5s\n")) << s.error();
    s.run([&] {
        open_com1(12);  // 9600 bps
        for (char c : std::string("ok\r\n")) send_com1(static_cast<uint8_t>(c));
        // send_com1 returns once the last byte is in the holding register, before it has gone out.
        // Idling gives it time to leave and the expect time to see it.
        idle_forever();
    });
    EXPECT_EQ(s.caller(), "ok\r\n");
    ASSERT_EQ(s.caller_times().size(), 4u);
    // Bytes follow one another on the line, each taking about 1 ms at 9600 bps, so no two can
    // share a time.
    for (size_t i = 1; i < 4; ++i) EXPECT_GT(s.caller_times()[i], s.caller_times()[i - 1]);
    EXPECT_EQ(s.exit_line(), "exit running");
    EXPECT_NE(s.output().find("--- caller\nok\\r\\n\n--- local\n"), std::string::npos);
}

TEST(SimCaller, ModemLinesFollowTheScript) {
    sim::Sim s;
    ASSERT_TRUE(s.script("cts off\nwait 2s\ncts on\nwait 1s\ncarrier off\nwait 1m\n")) << s.error();
    uint8_t at_start = 0;
    Nanos cts_up = 0, carrier_gone = 0;
    s.run([&] {
        at_start = inportb(COM1 + emu::UART_MSR);
        while ((inportb(COM1 + emu::UART_MSR) & 0x10) == 0) {  // CTS low: an idle poll
        }
        cts_up = emu::Machine::current().now();
        while (inportb(COM1 + emu::UART_MSR) & 0x80) key_ready();  // DCD
        carrier_gone = emu::Machine::current().now();
    });
    // 0xA0 is DCD (0x80) plus DSR (0x20). The mask drops the low four bits, which tell of changes
    // and not of levels.
    EXPECT_EQ(at_start & 0xF0, 0xA0);  // DCD and DSR up, RI and CTS down
    // The clock starts with the run, so the script's waits add up to absolute times: CTS rises at
    // 2 s and the carrier drops at 2 + 1 = 3 s. The 10 ms above each bound is for the polling.
    EXPECT_GE(cts_up, 2 * SECOND);
    EXPECT_LT(cts_up, 2 * SECOND + SECOND / 100);
    EXPECT_GE(carrier_gone, 3 * SECOND);
    EXPECT_LT(carrier_gone, 3 * SECOND + SECOND / 100);
}

// ------------------------------------------------------- expect, end, exit

void write_local(const std::string& text) {
    for (char c : text) emu::Machine::current().wiring().console_byte(static_cast<uint8_t>(c));
}

TEST(SimExpect, EndsOfARun) {
    struct Case {
        const char* name;
        const char* script;
        std::string written;
        // The marker takes -1 out of use as an exit code in this table.
        int exit_code;  // -1: the body idles instead of exiting
        const char* exit_line;
    };
    // Text that met one expect is used up for the next: "ab" written once meets the first of two
    // equal expects and fails the second, while "abab" meets both.
    const Case cases[] = {
        {"met in order", "expect-local \"ab\" 1s\nexpect-local \"cd\" 1s\n", "abcd", -1, "exit running"},
        {"each expect counts from the previous one", "expect-local \"ab\" 1s\nexpect-local \"ab\" 1s\n", "ab", -1,
         "expect failed: ab"},
        {"twice written, twice met", "expect-local \"ab\" 1s\nexpect-local \"ab\" 1s\n", "abab", -1,
         "exit running"},
        {"escaped in the failure", "expect-local \"\\r\\nX\" 1s\n", "Y", -1, "expect failed: \\r\\nX"},
        {"end times out", "end 5s\n", "", -1, "exit running"},
        {"end sees the exit", "end\n", "", 3, "exit 3"},
        {"exit code keeps its low byte", "end\n", "", -99, "exit 157"},
        {"met before the exit", "expect-local \"bye\"\nend\n", "bye", 0, "exit 0"},
        {"unmet after the exit fails", "expect-local \"bye\"\nexpect-local \"more\"\nend\n", "bye", 0,
         "expect failed: more"},
        {"a script without end stops after the exit too", "wait 1s\n", "", 0, "exit 0"},
    };
    for (const Case& c : cases) {
        sim::Sim s;
        ASSERT_TRUE(s.script(c.script)) << c.name << ": " << s.error();
        s.run([&] {
            key_ready();  // the door starts: the script acts from here
            write_local(c.written);
            // Only the low byte of the code is reported, so -99 shows as 256 - 99 = 157. The call
            // does not come back, so the idling below is reached only by the cases marked -1.
            if (c.exit_code != -1) dos_exit(static_cast<int16_t>(c.exit_code));
            idle_forever();
        });
        EXPECT_EQ(s.exit_line(), c.exit_line) << c.name;
        // Whether a failure is expected is read from the start of the expected exit line, so the
        // two cannot disagree in the table.
        EXPECT_EQ(s.expect_failed(), std::string(c.exit_line).rfind("expect failed", 0) == 0) << c.name;
        EXPECT_EQ(s.output().substr(0, s.output().find('\n')), c.exit_line) << c.name;
    }
}

TEST(SimExpect, AFailedExpectStopsAtItsDeadline) {
    sim::Sim s;
    ASSERT_TRUE(s.script("expect \"never\" 30s\n")) << s.error();
    s.run(idle_forever);
    EXPECT_EQ(s.exit_line(), "expect failed: never");
    EXPECT_GE(s.machine().now(), 30 * SECOND);
    EXPECT_LT(s.machine().now(), 30 * SECOND + SECOND / 10);
}

TEST(SimRun, TheLimitStopsABody) {
    sim::Sim s;
    ASSERT_TRUE(s.script("wait 1m\n")) << s.error();
    // The limit is machine time and cuts into the script's one-minute wait. Reaching it is not a
    // failure: the exit line is that of a door still running.
    s.run(idle_forever, 10 * SECOND);
    EXPECT_EQ(s.exit_line(), "exit running");
    EXPECT_GE(s.machine().now(), 10 * SECOND);
    EXPECT_LT(s.machine().now(), 11 * SECOND);
}

// --------------------------------------------------------------- machine

TEST(SimOutput, TheMachineSectionShowsThePortsAndVectors) {
    sim::Sim s;
    ASSERT_TRUE(s.script("uart COM2 none\nuart COM3 none\nuart COM4 8250 2E8 5\nwait 1s\n")) << s.error();
    s.run([&] {
        open_com1(48);
        // The one vector the body sets is the one reported as the door's. 0Ch stays with the BIOS
        // although COM1 is open, since open_com1 installs no handler.
        setvect(0x1B, handler_address([](IntRegs*) {}));
        idle_forever();
    });
    std::string out = s.output();
    // Searching only from this heading on keeps text in earlier sections from satisfying or
    // spoiling the checks.
    std::string machine = out.substr(out.find("--- machine\n"));
    // Divisor 48 is 30 in hex, and the other values are those open_com1 wrote. FCR was never
    // written and shows as 00.
    EXPECT_NE(machine.find("uart COM1 dll=30 dlm=00 lcr=03 ier=01 fcr=00 mcr=0B\n"), std::string::npos) << machine;
    EXPECT_EQ(machine.find("uart COM2"), std::string::npos);
    EXPECT_NE(machine.find("uart COM4 "), std::string::npos);
    EXPECT_NE(machine.find("vector 10h=bios\nvector 1Bh=door\nvector 23h=bios\nvector 0Ch=bios\nvector 0Dh=bios\n"
                           "shell runs=0\n"),
              std::string::npos)
        << machine;
}

TEST(SimOutput, ScreenAndAttrsHaveTwentyFiveFullRows) {
    sim::Sim s;
    ASSERT_TRUE(s.script("wait 1s\n")) << s.error();
    s.run(idle_forever);
    std::string out = s.output();
    size_t screen = out.find("--- screen\n");
    size_t attrs = out.find("--- attrs\n");
    size_t speaker = out.find("--- speaker\n");
    ASSERT_NE(screen, std::string::npos);
    ASSERT_NE(attrs, std::string::npos);
    ASSERT_NE(speaker, std::string::npos);
    // The 10 is the length of the heading "--- attrs\n", which is skipped at the front and so
    // taken off the length as well.
    std::string attr_text = out.substr(attrs + 10, speaker - attrs - 10);
    int rows = 0;
    // Each pass starts just after a newline, so the loop ends when the last row's newline is also
    // the section's last character.
    for (size_t at = 0; at < attr_text.size(); at = attr_text.find('\n', at) + 1) {
        size_t end = attr_text.find('\n', at);
        // 80 columns at two characters for each attribute.
        EXPECT_EQ(end - at, 160u);
        ++rows;
    }
    EXPECT_EQ(rows, 25);
    EXPECT_EQ(s.screen_row(0).size(), 80u);
}

// ------------------------------------------------------- reproducibility
//
// The door's own program-wide records live once per process, so a second
// run of the whole door belongs in a process of its own: run_scenario.py
// runs every scenario twice and compares. Here a door-like body that echoes
// the caller, shows the keys and sounds the speaker runs twice.

void sound(uint16_t divisor, int ticks) {
    outportb(0x43, 0xB6);  // PIT channel 2, low then high byte, square wave
    // The control word must come first, then the low byte, then the high one. 1193180 / 880 is
    // 1355, or 0x054B, so 0x4B goes out before 0x05. The divisor is complete before the gate
    // opens, so the tone starts at its pitch.
    outportb(0x42, static_cast<uint8_t>(divisor & 0xFF));
    outportb(0x42, static_cast<uint8_t>(divisor >> 8));
    // Port 0x61 has other bits besides the speaker's two, so it is read first and those bits are
    // written back unchanged both times.
    uint8_t gate = inportb(0x61);
    outportb(0x61, gate | 0x03);  // gate and speaker on
    wait_ticks(ticks);
    outportb(0x61, gate & ~0x03);
}

[[noreturn]] void echo_door() {
    open_com1(48);
    for (;;) {
        if (inportb(COM1 + emu::UART_LSR) & 0x01) {
            uint8_t b = inportb(COM1 + emu::UART_RBR);
            send_com1(b);
            // Nothing is read from the line while the tone sounds. The script puts '!' last in its
            // text, so no byte comes in meanwhile.
            if (b == '!') sound(1193180 / 880, 3);
            if (b == 'q') {
                while ((inportb(COM1 + emu::UART_LSR) & 0x40) == 0) key_ready();  // TEMT: all sent
                // Exiting right after send_com1 could cut off the echoed 'q', which is why the
                // transmitter is first seen empty.
                dos_exit(7);
            }
        } else if (key_ready()) {
            REGS r{};
            r.h.ah = 0x06;  // INT 21h 06h: direct console output
            // Function 06h takes 0xFF in DL as a request for input, so this prints any character
            // but that one. The script types plain letters.
            r.h.dl = static_cast<uint8_t>(read_key() & 0xFF);
            int86(0x21, &r, &r);
        }
    }
}

TEST(SimRun, TheSameScriptGivesTheSameOutput) {
    // Starting at 23:59:50, the 12-second wait carries the run past midnight, where the BIOS tick
    // count starts again from zero. The second text then arrives on the new day, and its 'q' makes
    // the door exit.
    const char* script =
        "time 23:59:50\n"
        "caller \"hello!\"\n"
        "key \"typed\"\n"
        "expect \"hello\" 5s\n"
        "wait 12s\n"
        "caller \"again q\"\n"
        "end 1m\n";
    std::string outputs[2];
    for (std::string& out : outputs) {
        // A new Sim for each pass leaves nothing of the first run's machine for the second to
        // find.
        sim::Sim s;
        ASSERT_TRUE(s.script(script)) << s.error();
        s.run(echo_door);
        out = s.output();
        EXPECT_EQ(s.exit_line(), "exit 7");
        EXPECT_EQ(s.caller(), "hello!again q");
        EXPECT_EQ(s.local(), "typed");
        ASSERT_EQ(s.tones().size(), 1u);
        // Dividing twice in whole numbers gives the pitch the divisor really makes: 1193180 / 1355
        // is 880.
        EXPECT_EQ(s.tones()[0].hz, 1193180u / (1193180 / 880));
        // wait_ticks(3) starts somewhere inside a tick, so the tone may span only two whole ones.
        EXPECT_GE(s.tones()[0].ticks, 2);
        EXPECT_LE(s.tones()[0].ticks, 3);
    }
    // The complete reports are compared, so a difference in any section fails the test, even where
    // the checks above pass.
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace

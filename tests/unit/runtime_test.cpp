// The door's runtime: formatting, the bounded string helpers, DOS file
// streams with text mode, standard output and the clock in seconds, run on
// the sim machine.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>

#include "platform/emu/dos_files.h"
#include "platform/emu/machine.h"
#include "platform/runtime.h"
#include "platform/sim/sim.h"

namespace {

// ------------------------------------------------------------- formatting

std::string fmt(const char* f, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, f);
    // str_vformat returns the number of characters it stored, without the terminator; the check
    // below holds every call of fmt to that.
    int n = str_vformat(buf, sizeof buf, f, ap);
    va_end(ap);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf))) << f;
    return buf;
}

// Each row is formatted while the table is built and kept as a std::string. Note that %-6.2s cuts
// to two characters before it pads to six, a width smaller than the number does not cut it, and in
// %05d the sign counts towards the width, giving -0042.
TEST(StrFormat, Directives) {
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {fmt("%s", "abc"), "abc"},
        {fmt("[%-35s]", "John Doe"), "[John Doe                           ]"},
        {fmt("[%8s]", "ab"), "[      ab]"},
        {fmt("%.5s", "abcdefgh"), "abcde"},
        {fmt("[%-6.2s]", "abcdef"), "[ab    ]"},
        {fmt("%c%c", 'O', 'K'), "OK"},
        {fmt("[%3c]", 'x'), "[  x]"},
        {fmt("%2d", 5), " 5"},
        {fmt("%2d", 123), "123"},
        {fmt("%5d", 1200), " 1200"},
        {fmt("%3d", 7), "  7"},
        {fmt("%02d:%02d", 9, 5), "09:05"},
        {fmt("%4ld", 12L), "  12"},
        {fmt("%ld", -2147483647L - 1), "-2147483648"},
        {fmt("%lu", 4294967295UL), "4294967295"},
        {fmt("%u", static_cast<uint16_t>(38400)), "38400"},
        {fmt("%u", 38400u), "38400"},
        {fmt("%d", -99), "-99"},
        {fmt("%5d|%-5d|", -42, -42), "  -42|-42  |"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%i", 0), "0"},
        {fmt("%x", 0x3f8), "3f8"},
        {fmt("%X", 0x2F8), "2F8"},
        {fmt("%04X", 0x2e8), "02E8"},
        {fmt("%lX", 0xDEADBEEFUL), "DEADBEEF"},
        {fmt("100%%"), "100%"},
        {fmt("%q"), "%q"},  // unknown: shown as written
        {fmt("end%"), "end%"},
        {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The capacity includes the terminator, so 6 keeps five characters. Padding is cut too: %10s of
// "x" starts with nine blanks, and a capacity of 4 keeps three of them. Unlike snprintf, the
// return value is the length kept, not the length of the uncut text.
TEST(StrFormat, CutsToCapacityAndTerminates) {
    struct Case {
        uint16_t cap;
        const char* fmt;
        const char* arg;
        const char* want;
    } cases[] = {
        {6, "%s", "abcdefgh", "abcde"},
        {4, "%10s", "x", "   "},
        {3, "ab%s", "cdef", "ab"},
        {1, "%s", "abc", ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        int n = str_format(buf, c.cap, c.fmt, c.arg);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
        for (size_t i = c.cap; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "written past cap " << c.cap;
    }
    char buf[2] = {'#', '#'};
    // With capacity 0 there is no room even for a terminator, so the buffer has to stay untouched.
    EXPECT_EQ(str_format(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], '#');
}

// ----------------------------------------------------------------- strings

TEST(Strings, CopyAndAppendStayWithinCapacity) {
    char buf[10];
    std::memset(buf, '#', sizeof buf);
    str_copy(buf, 6, "abcdefgh");
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(buf[6], '#');
    str_copy(buf, 6, "ab");
    str_append(buf, 6, "cdefg");
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(buf[6], '#');
    str_append(buf, 6, "more");  // already full
    EXPECT_STREQ(buf, "abcde");
    // A field never terminated within its capacity is cut, not run past.
    std::memset(buf, 'x', sizeof buf);
    // The first four bytes hold no terminator, so there is no end to append at. The helper puts
    // one at index 3, which leaves "xxx", and the "y" is dropped.
    str_append(buf, 4, "y");
    EXPECT_STREQ(buf, "xxx");
    EXPECT_EQ(buf[4], 'x');
}

TEST(Strings, CaseBlindCompare) {
    EXPECT_EQ(str_icmp("SysOp", "sYSoP"), 0);
    EXPECT_EQ(str_icmp("", ""), 0);
    EXPECT_LT(str_icmp("abc", "ABD"), 0);
    EXPECT_GT(str_icmp("abcd", "ABC"), 0);
    EXPECT_LT(str_icmp("ab", "abc"), 0);
    // The two bytes differ in bit 0x20 alone, as 'a' and 'A' do, so folding by that bit without a
    // range test would make them equal.
    EXPECT_NE(str_icmp("\xe9", "\xc9"), 0);  // only A-Z fold
}

// ----------------------------------------------------------------- streams

// Runs body as the door's program on a fresh sim machine with these files
// on drive C:; fails when the run stopped before body returned.
class SimRun {
public:
    void file(const std::string& name, const std::string& bytes) { sim_.write_file(name, bytes); }
    std::string read(const std::string& name) const { return sim_.read_file(name); }
    // A program that exits unwinds out of body, so done stays false and the last ASSERT reports
    // it. A failed ASSERT inside body merely returns from body: done is still set and the failure
    // stands by itself. The ASSERTs here leave run, not the test that called it.
    void run(const std::function<void()>& body) {
        bool done = false;
        ASSERT_TRUE(sim_.script("end\n")) << sim_.error();
        sim_.run([&] {
            body();
            done = true;
        });
        ASSERT_TRUE(done) << "the run stopped before the body ended";
    }
    sim::Sim& sim() { return sim_; }

private:
    sim::Sim sim_;
};

std::string read_all(DosStream* s) {
    std::string text;
    // A read error also returns STREAM_EOF and ends the loop; a caller who needs to tell it from
    // the end asks stream_error and stream_eof.
    for (int c; (c = stream_getc(s)) != STREAM_EOF;) text += static_cast<char>(c);
    return text;
}

// The length 13 ends T.TXT just after the E; the literal is split there because E would otherwise
// count as another hex digit of \x1a. Text mode stops at that Ctrl-Z, while binary mode returns
// the E as well. In EDGE.TXT the CR is byte 128 and its LF byte 129, and the last CR has nothing
// to pair with, so it is kept.
TEST(Streams, TextModeReading) {
    SimRun r;
    r.file("T.TXT", std::string("A\r\nB\rC\r\n\r\nD\x1a" "E\r\n", 13));
    // A CR LF split by the buffer's end is still one line end.
    r.file("EDGE.TXT", std::string(127, 'x') + "\r\ny\r");
    r.run([] {
        DosStream* s = stream_open("t.txt", "rt");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_all(s), "A\nB\rC\n\nD");
        EXPECT_TRUE(stream_eof(s));
        EXPECT_FALSE(stream_error(s));
        EXPECT_EQ(stream_getc(s), STREAM_EOF);  // Ctrl-Z keeps ending it
        stream_rewind(s);
        EXPECT_FALSE(stream_eof(s));
        EXPECT_EQ(stream_getc(s), 'A');
        EXPECT_EQ(stream_close(s), 0);

        s = stream_open("T.TXT", "r");  // text is the default
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_all(s), "A\nB\rC\n\nD");
        stream_close(s);

        s = stream_open("T.TXT", "rb");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_all(s), std::string("A\r\nB\rC\r\n\r\nD\x1a" "E\r\n", 13));
        stream_close(s);

        s = stream_open("EDGE.TXT", "rt");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_all(s), std::string(127, 'x') + "\ny\r");
        stream_close(s);
    });
}

TEST(Streams, UngetcPushesBackOneByte) {
    SimRun r;
    r.file("U.TXT", "AB");
    r.run([] {
        DosStream* s = stream_open("U.TXT", "rt");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(stream_getc(s), 'A');
        EXPECT_EQ(stream_ungetc('Z', s), 'Z');
        EXPECT_EQ(stream_ungetc('Y', s), STREAM_EOF);  // only one
        EXPECT_EQ(stream_getc(s), 'Z');
        EXPECT_EQ(stream_getc(s), 'B');
        EXPECT_EQ(stream_getc(s), STREAM_EOF);
        EXPECT_EQ(stream_ungetc(STREAM_EOF, s), STREAM_EOF);
        // Pushing a byte back after the end clears the end state. The byte returns as 0xFE, not as
        // a negative number, and the read after it finds the end again.
        EXPECT_EQ(stream_ungetc(0xFE, s), 0xFE);
        EXPECT_FALSE(stream_eof(s));
        EXPECT_EQ(stream_getc(s), 0xFE);
        EXPECT_EQ(stream_getc(s), STREAM_EOF);
        stream_close(s);
    });
}

// The size includes the terminator, so 6 takes five bytes and leaves the rest of the line for the
// next call. A result without '\n' is a cut line or, like "last", the unfinished end of the file.
TEST(Streams, GetsReadsAtMostNMinusOneBytes) {
    SimRun r;
    r.file("G.TXT", "hello world\r\nline2\r\nlast");
    r.run([] {
        DosStream* s = stream_open("G.TXT", "rt");
        ASSERT_NE(s, nullptr);
        char buf[8];
        std::memset(buf, '#', sizeof buf);
        ASSERT_EQ(stream_gets(buf, 6, s), buf);
        EXPECT_STREQ(buf, "hello");
        EXPECT_EQ(buf[6], '#');
        char line[32];
        EXPECT_STREQ(stream_gets(line, sizeof line, s), " world\n");
        EXPECT_STREQ(stream_gets(line, sizeof line, s), "line2\n");
        EXPECT_STREQ(stream_gets(line, sizeof line, s), "last");
        EXPECT_EQ(stream_gets(line, sizeof line, s), nullptr);
        // The buffer is emptied at the end of the file, unlike with C's fgets, which would leave
        // "last" in it.
        EXPECT_STREQ(line, "");
        stream_close(s);
    });
}

// Text mode writes CR LF for each '\n' whatever byte came before it, so the CR ending the first
// call and the '\n' of the second give CR CR LF.
TEST(Streams, WritingTextAndBinary) {
    SimRun r;
    r.run([] {
        DosStream* s = stream_open("OUT.TXT", "wt");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(stream_puts("a\nb\r", s), 0);
        EXPECT_EQ(stream_putc('\n', s), '\n');
        for (int i = 0; i < 100; ++i) stream_puts("line\n", s);  // well past the buffer
        EXPECT_EQ(stream_close(s), 0);

        s = stream_open("OUT.BIN", "wb");
        ASSERT_NE(s, nullptr);
        stream_puts("a\nb\x1a\r\n", s);
        EXPECT_EQ(stream_close(s), 0);
    });
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "line\r\n";
    EXPECT_EQ(r.read("OUT.TXT"), "a\r\nb\r\r\n" + lines);
    EXPECT_EQ(r.read("OUT.BIN"), "a\nb\x1a\r\n");
}

TEST(Streams, OpenErrorsAndThePool) {
    SimRun r;
    r.file("F.TXT", "f");
    r.run([] {
        int16_t err = -1;
        EXPECT_EQ(stream_open("NONE.TXT", "rt", &err), nullptr);
        EXPECT_EQ(err, DOS_ENOENT);
        EXPECT_EQ(stream_open("NODIR\\X.TXT", "wt", &err), nullptr);
        EXPECT_EQ(err, DOS_ENOPATH);
        EXPECT_EQ(stream_open("F.TXT", "a", &err), nullptr);
        EXPECT_EQ(stream_open("NONE.TXT", "rt"), nullptr);  // no error wanted
        // Eight streams can be open at once. They are all kept open so that the ninth fails with
        // DOS_EMFILE although the file exists.
        DosStream* open[8];
        for (DosStream*& s : open) {
            s = stream_open("F.TXT", "rb", &err);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(err, DOS_OK);
        }
        EXPECT_EQ(stream_open("F.TXT", "rb", &err), nullptr);
        EXPECT_EQ(err, DOS_EMFILE);
        EXPECT_EQ(stream_close(open[2]), 0);
        EXPECT_EQ(stream_close(open[2]), STREAM_EOF);
        DosStream* again = stream_open("F.TXT", "rb");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(stream_getc(again), 'f');
        stream_close(again);
        for (DosStream* s : open) stream_close(s);
        // Null streams are refused, not followed.
        EXPECT_EQ(stream_getc(nullptr), STREAM_EOF);
        EXPECT_EQ(stream_putc('x', nullptr), STREAM_EOF);
        EXPECT_EQ(stream_close(nullptr), STREAM_EOF);
    });
}

TEST(Streams, ReadFaultStopsTheStreamUntilRewound) {
    SimRun r;
    r.file("F.TXT", "abc");
    r.run([] {
        DosStream* s = stream_open("F.TXT", "rt");
        ASSERT_NE(s, nullptr);
        emu::Machine::current().files->fail_read_after(1);
        EXPECT_EQ(stream_getc(s), STREAM_EOF);
        EXPECT_TRUE(stream_error(s));
        EXPECT_FALSE(stream_eof(s));
        // The stream stays stopped after the fault. stream_error set with stream_eof clear is what
        // tells this from a normal end.
        EXPECT_EQ(stream_getc(s), STREAM_EOF);
        stream_rewind(s);
        EXPECT_FALSE(stream_error(s));
        EXPECT_EQ(read_all(s), "abc");
        stream_close(s);
    });
}

TEST(Streams, SetbufGivesTheStreamABufferOfItsOwn) {
    SimRun r;
    std::string big;
    for (int i = 0; i < 600; ++i) big += static_cast<char>('a' + i % 26);
    r.file("BIG.TXT", big);
    r.run([&] {
        // The stream works in this memory until it is closed, so the array has to outlive it. It
        // is larger than the 600-byte file, which is why a single stream_getc brings in the whole
        // of it.
        static char buffer[4096];
        DosStream* s = stream_open("BIG.TXT", "rb");
        ASSERT_NE(s, nullptr);
        stream_setbuf(s, buffer, sizeof buffer);
        EXPECT_EQ(stream_getc(s), 'a');
        EXPECT_EQ(std::memcmp(buffer, big.data(), big.size()), 0);  // read through it at once
        stream_close(s);

        // Set after reading has begun, no byte is lost or repeated.
        s = stream_open("BIG.TXT", "rb");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(stream_getc(s), 'a');
        EXPECT_EQ(stream_getc(s), 'b');
        // Two bytes have been taken, but more may have been read ahead into the stream's first
        // buffer. The change of buffer has to carry on with the third byte all the same.
        stream_setbuf(s, buffer, sizeof buffer);
        EXPECT_EQ(read_all(s), big.substr(2));
        stream_close(s);
    });
}

TEST(StandardOutput, ReachesTheConsoleAtOnceInTextMode) {
    SimRun r;
    r.run([&] {
        std_putc('a');
        EXPECT_EQ(r.sim().local(), "a");  // unbuffered: there already
        std_puts("b\n");
        std_printf("%s=%d\n", "x", 5);
        EXPECT_EQ(r.sim().local(), "ab\r\nx=5\r\n");
        // Closing standard output reports success without ending it: the 'c' written next still
        // arrives, as the check after the run shows.
        EXPECT_EQ(stream_close(std_out()), 0);  // stays open
        std_putc('c');
    });
    EXPECT_EQ(r.sim().local(), "ab\r\nx=5\r\nc");
    EXPECT_EQ(r.sim().screen_row(1).substr(0, 3), "x=5");
}

// -------------------------------------------------------------------- time

// A machine whose DOS gives a fixed date and time (INT 21h 2Ah, 2Ch).
struct FixedClock : emu::Wiring {
    void service(emu::Machine&) override {}
    void idle(emu::Machine& m, emu::Nanos deadline) override { m.advance_to(deadline); }
};

// The values count from 1 January 1980 with no time zone. For 1 March 1980, 31 + 29 days of 86400
// seconds make 5184000. For the row in 2000, 7305 + 60 days make 636336000, and 01:02:03 adds
// 3723. The row in 2047 is close to 2147483647, the largest int32_t.
TEST(Clock, SecondsSince1980) {
    struct Case {
        uint16_t year;
        uint8_t month, day, hour, minute, second;
        int32_t want;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0, 0},
        {1980, 3, 1, 0, 0, 0, 5184000},  // past 29 February
        {1990, 8, 28, 12, 0, 0, 336312000},
        {2000, 3, 1, 1, 2, 3, 636339723},  // 2000 is a leap year
        {2024, 12, 31, 23, 59, 59, 1420156799},
        {2047, 6, 1, 0, 0, 0, 2127427200},
    };
    for (const Case& c : cases) {
        FixedClock wiring;
        emu::Machine m(&wiring);
        // The function number is in AH. reg_make takes the high byte first, so 28 August goes into
        // DX as 0x081C, month in DH and day in DL.
        m.install_service(0x21, [&c](IntRegs& r) {
            if (reg_hi(r.ax) == 0x2A) {
                r.cx = c.year;
                r.dx = reg_make(c.month, c.day);
            } else if (reg_hi(r.ax) == 0x2C) {
                r.cx = reg_make(c.hour, c.minute);
                r.dx = reg_make(c.second, 42);
            }
        });
        EXPECT_EQ(time_now(), c.want) << c.year << "-" << int(c.month) << "-" << int(c.day);
        DosTime t = dos_time();
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.second, c.second);
        EXPECT_EQ(t.hundredths, 42);
    }
}

TEST(Clock, CountsOnAcrossMidnight) {
    SimRun r;
    ASSERT_TRUE(r.sim().script("time 23:59:58\n"));
    emu::Machine& m = r.sim().machine();
    m.dos_year = 1999;
    m.dos_month = 12;
    m.dos_day = 31;
    int32_t before = 0, after = 0;
    r.run([&] {
        before = time_now();
        emu::Machine& pc = emu::Machine::current();
        // Three and a half seconds: whole seconds either side of the tick
        // granularity.
        pc.advance_to(pc.now() + 3500LL * 1000000LL);
        after = time_now();
    });
    // From 23:59:58 the clock reaches 00:00:01 on 1 January 2000, with the half second dropped. If
    // the time rolled over without the date, the difference would be 1 - 86398 = -86397.
    EXPECT_EQ(after - before, 3);
}

}  // namespace

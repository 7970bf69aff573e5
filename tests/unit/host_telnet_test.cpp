// The byte filters of the caller's line: telnet option handling and IAC
// escaping, and CP437 to UTF-8 both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/cp437_utf8.h"
#include "platform/host/telnet.h"

namespace {

using host::TelnetFilter;
using host::Utf8Decoder;

// Feeds tables of byte strings through the line's filters and compares hex text, so that controls
// and NULs show in a failure. Decoding cases list their input read by read, and a single filter
// object takes a case's reads in order, because a pending FFh or half a character has to carry
// over to the next read. The telnet filter sorts its input into data for the door and answers for
// the client, and start comes before decode. The UTF-8 cases use decode_all, which keeps its
// decoder across reads in the same way.
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Two digits a byte with a space between, so FFh 0Dh gives "ff 0d" and an empty string gives "".
// The loop variable is unsigned because a negative char would index outside the digits.
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Bytes given as a C string literal that may hold NULs.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the literal's closing NUL, so N - 1 drops only that one: "\0y" has N = 3 and gives
    // two bytes, where a string built from the bare pointer would stop at once and be empty.
    return std::string(s, N - 1);
}

// The greeting a door that answered the call itself sends, and none on a
// socket the BBS negotiated already.
TEST(TelnetFilter, OffersEchoAndSuppressGoAheadOnlyWhenItAnswered) {
    std::vector<uint8_t> out;
    TelnetFilter own(true);
    own.start(out);
    EXPECT_EQ(hex(text(out)), "ff fb 01 ff fb 03");
    // Emptied so that the last check sees only what the second filter sends.
    out.clear();
    TelnetFilter handed(false);
    handed.start(out);
    EXPECT_TRUE(out.empty());
}

TEST(TelnetFilter, DecodesDataAndAnswersRequests) {
    // Literals broken in two, as in "\xff" "b", keep the b from being read as one more hex digit
    // of the escape.
    struct Case {
        const char* name;
        bool negotiate;
        std::vector<std::string> reads;  // what arrives, read by read
        std::string data;                // what the door gets
        std::string answers;             // what goes back to the client
    } cases[] = {
        {"plain text", true, {"hello"}, "hello", ""},
        {"IAC IAC is FFh", true, {bytes("a\xff\xff" "b")}, bytes("a\xff" "b"), ""},
        {"IAC IAC split", true, {"a\xff", bytes("\xff" "b")}, bytes("a\xff" "b"), ""},
        {"CR NUL is Enter", true, {bytes("x\r\0y")}, "x\ry", ""},
        {"CR LF is Enter", true, {"x\r\ny"}, "x\ry", ""},
        {"CR NUL split", true, {"x\r", bytes("\0y")}, "x\ry", ""},
        {"bare CR", true, {"\rz"}, "\rz", ""},
        {"DEL is Backspace", true, {"ab\x7f"}, "ab\b", ""},
        {"IAC EC is Backspace", true, {bytes("ab\xff\xf7")}, "ab\b", ""},
        {"CR then IAC IAC", true, {bytes("\r\xff\xff")}, bytes("\r\xff"), ""},
        {"client agrees to our offers", true, {bytes("\xff\xfd\x01\xff\xfd\x03")}, "", ""},
        {"a second DO is not answered", true, {bytes("\xff\xfd\x01\xff\xfd\x01")}, "", ""},
        {"DO terminal type refused", true, {bytes("\xff\xfd\x18")}, "", bytes("\xff\xfc\x18")},
        {"WILL window size refused", true, {bytes("\xff\xfb\x1f")}, "", bytes("\xff\xfe\x1f")},
        {"client echo refused", true, {bytes("\xff\xfb\x01")}, "", bytes("\xff\xfe\x01")},
        {"client SGA accepted", true, {bytes("\xff\xfb\x03\xff\xfb\x03")}, "", bytes("\xff\xfd\x03")},
        {"BINARY both ways", true, {bytes("\xff\xfd\x00\xff\xfb\x00")}, "", bytes("\xff\xfb\x00\xff\xfd\x00")},
        {"DONT ECHO after agreeing", true,
         {bytes("\xff\xfd\x01\xff\xfe\x01\xff\xfd\x01")}, "", bytes("\xff\xfc\x01\xff\xfb\x01")},
        {"refusal of our offer is not answered", true, {bytes("\xff\xfe\x01")}, "", ""},
        {"WONT for what is off is not answered", true, {bytes("\xff\xfc\x18")}, "", ""},
        {"WONT after WILL", true, {bytes("\xff\xfb\x03\xff\xfc\x03")}, "", bytes("\xff\xfd\x03\xff\xfe\x03")},
        {"command split over three reads", true, {"a\xff", "\xfd", bytes("\x18" "b")}, "ab", bytes("\xff\xfc\x18")},
        {"other commands dropped", true, {bytes("x\xff\xf1y\xff\xf9z\xff\xf6!")}, "xyz!", ""},
        {"subnegotiation dropped", true, {bytes("a\xff\xfa\x18\x00VT100\xff\xf0" "b")}, "ab", ""},
        {"subnegotiation with IAC IAC inside", true, {bytes("\xff\xfa\x18\xff\xff\xff\xf0" "c")}, "c", ""},
        {"subnegotiation split", true, {bytes("a\xff\xfa\x1f\x00"), bytes("\x50\x00\x18\xff"), bytes("\xf0" "b")},
         "ab", ""},
        {"subnegotiation cut by a request", true, {bytes("\xff\xfa\x18xx\xff\xfd\x18" "d")}, "d", bytes("\xff\xfc\x18")},
        {"handed over: ECHO is already agreed", false, {bytes("\xff\xfd\x01\xff\xfd\x03")}, "", ""},
        {"handed over: still answers", false, {bytes("\xff\xfd\x18\xff\xfe\x01")}, "",
         bytes("\xff\xfc\x18\xff\xfc\x01")},
        {"handed over: data", false, {bytes("q\xff\xffq\r\0")}, bytes("q\xffq\r"), ""},
    };
    for (const Case& c : cases) {
        TelnetFilter f(c.negotiate);
        std::vector<uint8_t> data, answers;
        // The offers go first, since a DO that follows an offer is agreement and gets no reply. In
        // "DONT ECHO after agreeing" the first DO is met with silence, DONT with WONT (ff fc 01),
        // and the second DO is by then a new request, met with WILL (ff fb 01).
        f.start(answers);
        // Drops the greeting, so that the expected answers hold only replies to the reads.
        answers.clear();
        for (const std::string& r : c.reads) {
            // Both vectors gather over all reads and are compared after the last, so a case does
            // not say at which read a byte came out.
            f.decode(reinterpret_cast<const uint8_t*>(r.data()), r.size(), data, answers);
        }
        EXPECT_EQ(hex(text(data)), hex(c.data)) << c.name;
        EXPECT_EQ(hex(text(answers)), hex(c.answers)) << c.name;
    }
}

TEST(TelnetFilter, DoublesIacOnTheWayOut) {
    std::vector<uint8_t> out;
    // Four bytes in, five out: only FFh is doubled. FEh is a command code only after an IAC, so by
    // itself it passes as data.
    for (uint8_t b : {uint8_t{'a'}, uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0xFE}}) TelnetFilter::encode(b, out);
    EXPECT_EQ(hex(text(out)), "61 ff ff 00 fe");
}

// ---------------------------------------------------------------- UTF-8

std::string decode_all(const std::vector<std::string>& reads) {
    // One decoder for all reads: "x\xc3" then "\x87y" gives 78 80 79, and a new decoder for each
    // read would lose the C3h.
    Utf8Decoder d;
    std::vector<uint8_t> out;
    for (const std::string& r : reads) d.decode(reinterpret_cast<const uint8_t*>(r.data()), r.size(), out);
    return text(out);
}

TEST(Utf8Filter, EveryGlyphRoundTrips) {
    // An int, since a uint8_t would wrap from 255 to 0 and never end the loop. Byte 0 is left out
    // of the round trip.
    for (int b = 1; b < 256; ++b) {
        std::vector<uint8_t> utf;
        host::append_utf8(host::cp437_glyph(static_cast<uint8_t>(b)), utf);
        // Holds for the controls' pictures too: 18h has the up arrow as its glyph, and the arrow's
        // three UTF-8 bytes decode back to 18h.
        EXPECT_EQ(hex(decode_all({text(utf)})), hex(std::string(1, static_cast<char>(b)))) << "byte " << b;
        // Output keeps the controls and ASCII as they are.
        std::vector<uint8_t> out;
        host::cp437_to_utf8(static_cast<uint8_t>(b), out);
        if (b < 0x80) {
            EXPECT_EQ(hex(text(out)), hex(std::string(1, static_cast<char>(b))));
        } else {
            EXPECT_EQ(hex(text(out)), hex(text(utf))) << "byte " << b;
        }
    }
}

// Fixed bytes catch what the round trip cannot: a wrong table entry that both directions share
// would still come back as the byte it started from.
TEST(Utf8Filter, KnownGlyphs) {
    struct Case {
        uint8_t cp437;
        const char* utf8;
    } cases[] = {
        {0x80, "\xc3\x87"},      // Ç
        {0xB0, "\xe2\x96\x91"},  // light shade
        {0xC4, "\xe2\x94\x80"},  // box horizontal
        {0xE1, "\xc3\x9f"},      // ß
        {0xFF, "\xc2\xa0"},      // no-break space
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        host::cp437_to_utf8(c.cp437, out);
        EXPECT_EQ(text(out), c.utf8);
        EXPECT_EQ(hex(decode_all({c.utf8})), hex(std::string(1, static_cast<char>(c.cp437))));
    }
}

// A dropped sequence leaves no substitute, and decoding resumes at the next usable byte. In the
// last case C3h ends the unfinished E2h 96h and itself starts a character, so C3h 87h still gives
// 80h. C0h AFh would work out as a slash if overlong forms were let through.
TEST(Utf8Filter, DropsWhatHasNoCp437Form) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string out;
    } cases[] = {
        {"ASCII and controls pass", {"a\r\x1b[0m\x7f"}, "a\r\x1b[0m\x7f"},
        {"split character", {"x\xc3", "\x87y"}, "x\x80y"},
        {"split three-byte", {"\xe2", "\x96", "\x91"}, "\xb0"},
        {"no CP437 form (euro sign)", {"a\xe2\x82\xac" "b"}, "ab"},
        {"four-byte emoji", {"a\xf0\x9f\x98\x80" "b"}, "ab"},
        {"stray continuation", {"a\x87\x80" "b"}, "ab"},
        {"overlong slash", {"a\xc0\xaf" "b"}, "ab"},
        {"overlong three-byte", {"a\xe0\x80\xaf" "b"}, "ab"},
        {"surrogate", {"a\xed\xa0\x80" "b"}, "ab"},
        {"past 10FFFFh", {"a\xf4\x90\x80\x80" "b"}, "ab"},
        {"invalid lead bytes", {"a\xf8\xff\xfe" "b"}, "ab"},
        {"cut short by ASCII", {"a\xc3" "b"}, "ab"},
        {"cut short by a new lead", {"a\xe2\x96\xc3\x87"}, "a\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(decode_all(c.reads)), hex(c.out)) << c.name;
}

}  // namespace

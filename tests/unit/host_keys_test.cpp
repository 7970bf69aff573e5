// The sysop's terminal keys decoded into BIOS key words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/emu/keyboard.h"
#include "platform/host/key_decoder.h"

namespace {

using host::ESC_TIMEOUT;
using host::KeyDecoder;

// Feeds terminal bytes to a KeyDecoder and compares the 16-bit BIOS key words it queues. Time is
// passed in as a number rather than read from a clock, so the tests can stand one nanosecond
// before a deadline. Bytes go in with feed, advance settles an escape sequence still open at its
// deadline, and pop takes the words out in order. The tables cover whole sequences in one read,
// while the later tests split the input, move the time or fill the queue by hand.
constexpr emu::Nanos MS = 1000000;

// Feeds `bytes` in one read at `now`, then lets the ESC timeout pass, and
// returns every key word that came out.
std::vector<uint16_t> decode(const std::string& bytes, emu::Nanos now = 0) {
    KeyDecoder d;
    d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    // Without this step a lone ESC at the end of the input would still be waiting and its key
    // missing from the result.
    d.advance(now + ESC_TIMEOUT);
    std::vector<uint16_t> keys;
    uint16_t w;
    while (d.pop(&w)) keys.push_back(w);
    return keys;
}

// Empties the queue without moving the time, so an ESC still waiting stays undecided and the
// result shows only what has been settled so far.
std::vector<uint16_t> take(KeyDecoder& d) {
    std::vector<uint16_t> keys;
    uint16_t w;
    while (d.pop(&w)) keys.push_back(w);
    return keys;
}

void feed(KeyDecoder& d, const std::string& bytes, emu::Nanos now) {
    d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
}

// A key word holds the scan code in its high byte and the character in its low byte: 0x1C0D is
// Enter, scan code 1Ch with character 0Dh. Since bytes is a C string, a case cannot contain a NUL.
struct KeyCase {
    const char* what;
    const char* bytes;
    std::vector<uint16_t> keys;
};

TEST(HostKeys, SequencesTerminalsSend) {
    // Keys without a character have a low byte of 0. The number after the semicolon is the
    // modifier: 21;5~ is Ctrl-F10 and 21;3~ is Alt-F10. One more bracket changes the key, as ESC [
    // A is Up but ESC [ [ A is F1. The last case checks that the decoder is ready for a new key
    // right after each sequence.
    const KeyCase cases[] = {
        {"F1 SS3", "\x1bOP", {0x3B00}},
        {"F2 SS3", "\x1bOQ", {0x3C00}},
        {"F3 SS3", "\x1bOR", {0x3D00}},
        {"F4 SS3", "\x1bOS", {0x3E00}},
        {"F1 rxvt", "\x1b[11~", {0x3B00}},
        {"F4 rxvt", "\x1b[14~", {0x3E00}},
        {"F1 Linux console", "\x1b[[A", {0x3B00}},
        {"F2 Linux console", "\x1b[[B", {0x3C00}},
        {"F3 Linux console", "\x1b[[C", {0x3D00}},
        {"F4 Linux console", "\x1b[[D", {0x3E00}},
        {"F5 Linux console", "\x1b[[E", {0x3F00}},
        {"F5", "\x1b[15~", {0x3F00}},
        {"F6", "\x1b[17~", {0x4000}},
        {"F7", "\x1b[18~", {0x4100}},
        {"F8", "\x1b[19~", {0x4200}},
        {"F9", "\x1b[20~", {0x4300}},
        {"F10", "\x1b[21~", {0x4400}},
        {"Ctrl-F10", "\x1b[21;5~", {0x6700}},
        {"Ctrl-F1 xterm", "\x1b[1;5P", {0x5E00}},
        {"Shift-F1 SS3 modifier", "\x1bO2P", {0x5400}},
        {"Alt-F10", "\x1b[21;3~", {0x7100}},
        {"Home tilde", "\x1b[1~", {0x4700}},
        {"Home CSI H", "\x1b[H", {0x4700}},
        {"Home SS3 H", "\x1bOH", {0x4700}},
        {"Home rxvt", "\x1b[7~", {0x4700}},
        {"End tilde", "\x1b[4~", {0x4F00}},
        {"End CSI F", "\x1b[F", {0x4F00}},
        {"End SS3 F", "\x1bOF", {0x4F00}},
        {"PgUp", "\x1b[5~", {0x4900}},
        {"PgDn", "\x1b[6~", {0x5100}},
        {"Up", "\x1b[A", {0x4800}},
        {"Down", "\x1b[B", {0x5000}},
        {"Right", "\x1b[C", {0x4D00}},
        {"Left", "\x1b[D", {0x4B00}},
        {"Up SS3", "\x1bOA", {0x4800}},
        {"Down SS3", "\x1bOB", {0x5000}},
        {"Ins, Del", "\x1b[2~\x1b[3~", {0x5200, 0x5300}},
        {"keys in a row", "\x1b[A\x1b[21;5~x\x1bOP", {0x4800, 0x6700, 0x2D78, 0x3B00}},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
    }
}

TEST(HostKeys, PlainBytes) {
    const KeyCase cases[] = {
        {"Ctrl-C is Ctrl-Break", "\x03", {0x0000}},
        {"Enter", "\r", {0x1C0D}},
        {"Backspace", "\x7f", {0x0E08}},
        {"Ctrl-H", "\x08", {0x0E08}},
        {"Tab", "\t", {0x0F09}},
        {"Ctrl-X, Ctrl-K", "\x18\x0b", {0x2D18, 0x250B}},
        {"letters and digits", "aZ1 ", {0x1E61, 0x2C5A, 0x0231, 0x3920}},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
    }
    // Every printable ASCII character gives the US keyboard's key word.
    for (int ch = 0x20; ch < 0x7F; ++ch) {
        // The expected word comes from the emulated keyboard's own table, so the two must agree.
        // The loop ends at 7Eh because 7Fh is Backspace, checked above.
        EXPECT_EQ(decode(std::string(1, static_cast<char>(ch))),
                  std::vector<uint16_t>{emu::key_word_for_char(static_cast<uint8_t>(ch))})
            << "char " << ch;
    }
    // Built with an explicit length, as a NUL in the table would end its string and feed nothing.
    EXPECT_EQ(decode(std::string(1, '\0')), std::vector<uint16_t>{0x0300});
}

TEST(HostKeys, UnknownSequencesAreDroppedWhole) {
    // The ordinary letter after a sequence shows where the decoder stopped: 0x2D78 alone means
    // that x survived and nothing before it leaked out as typed text. In the two broken sequences,
    // the byte that breaks in is itself kept, as Enter or as the start of Up.
    const KeyCase cases[] = {
        {"unknown tilde number", "\x1b[99~x", {0x2D78}},
        {"Ctrl-Up (a modifier on a cursor key)", "\x1b[1;5Ay", {0x1579}},
        {"private marker", "\x1b[?1;2cx", {0x2D78}},
        {"mouse report", "\x1b[<0;10;5Mx", {0x2D78}},
        {"too many parameters", "\x1b[1;2;3;4;5;6~x", {0x2D78}},
        {"huge parameter", "\x1b[99999999999999~x", {0x2D78}},
        {"unknown SS3", "\x1bOzx", {0x2D78}},
        {"unknown Linux console key", "\x1b[[Zx", {0x2D78}},
        {"unsupported modifier", "\x1b[21;7~x", {0x2D78}},
        {"sequence broken by a control byte: the byte counts", "\x1b[2\r", {0x1C0D}},
        {"sequence broken by ESC: the new one counts", "\x1b[2\x1b[A", {0x4800}},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
    }
}

TEST(HostKeys, LoneEscOnlyAfterItsTimeout) {
    KeyDecoder d;
    EXPECT_EQ(d.deadline(), emu::NEVER);
    // Fed at 100 ms rather than 0, so the deadline must be counted from the arrival of the ESC.
    feed(d, "\x1b", 100 * MS);
    EXPECT_EQ(d.deadline(), 100 * MS + ESC_TIMEOUT);
    d.advance(100 * MS + ESC_TIMEOUT - 1);
    EXPECT_TRUE(take(d).empty()) << "no Esc before the timeout";
    d.advance(100 * MS + ESC_TIMEOUT);
    EXPECT_EQ(take(d), std::vector<uint16_t>{0x011B});
    EXPECT_EQ(d.deadline(), emu::NEVER);

    // A key typed after the timeout has passed, though advance() was not
    // called in between, still comes after the Esc.
    feed(d, "\x1b", 0);
    // If feed did not first settle the overdue ESC, this bracket would join it as the start of a
    // sequence and neither key would come out.
    feed(d, "[", ESC_TIMEOUT + 5 * MS);
    EXPECT_EQ(take(d), (std::vector<uint16_t>{0x011B, 0x1A5B}));

    // Esc then a key in one read: both.
    EXPECT_EQ(decode("\x1bq"), (std::vector<uint16_t>{0x011B, 0x1071}));
    // Esc pressed twice: two Escs.
    EXPECT_EQ(decode("\x1b\x1b"), (std::vector<uint16_t>{0x011B, 0x011B}));
}

TEST(HostKeys, SequenceSplitAcrossReads) {
    const char* sequences[] = {"\x1b[21;5~", "\x1bOP", "\x1b[[A", "\x1b[A"};
    // Matched by index with the sequences above.
    const uint16_t words[] = {0x6700, 0x3B00, 0x3B00, 0x4800};
    for (int s = 0; s < 4; ++s) {
        std::string seq = sequences[s];
        // Tries each split that leaves both parts non-empty; the seven bytes of Ctrl-F10 give six.
        // A cut at 1 leaves a bare ESC, which must not yet become a key.
        for (size_t cut = 1; cut < seq.size(); ++cut) {
            KeyDecoder d;
            feed(d, seq.substr(0, cut), 0);
            EXPECT_TRUE(take(d).empty());
            // The last nanosecond before the deadline set by the first part, so the rest still
            // belongs to the sequence.
            feed(d, seq.substr(cut), ESC_TIMEOUT - 1);
            // Goes far past the deadline, so a stray Esc left behind would show up as a second
            // key.
            d.advance(10 * ESC_TIMEOUT);
            EXPECT_EQ(take(d), std::vector<uint16_t>{words[s]}) << s << " cut at " << cut;
        }
    }
    // A sequence cut short and never finished is dropped at its deadline.
    KeyDecoder d;
    feed(d, "\x1b[21;", 0);
    d.advance(ESC_TIMEOUT);
    EXPECT_TRUE(take(d).empty());
    EXPECT_EQ(d.deadline(), emu::NEVER);
    feed(d, "a", ESC_TIMEOUT);
    EXPECT_EQ(take(d), std::vector<uint16_t>{0x1E61});
}

TEST(HostKeys, Utf8ToCp437) {
    // These words have scan code 0 and the CP437 code as character. The pair C1 81 would decode to
    // 41h, the letter A, in a longer form than allowed, and must not type it. The smiling face is
    // code 01h in CP437, which would look like Ctrl-A to the door.
    const KeyCase cases[] = {
        {"e acute", "\xc3\xa9", {0x0082}},
        {"u umlaut", "\xc3\xbc", {0x0081}},
        {"pound sign", "\xc2\xa3", {0x009C}},
        {"box drawing", "\xe2\x95\x94", {0x00C9}},
        {"no-break space", "\xc2\xa0", {0x00FF}},
        {"no CP437 glyph: dropped", "\xe2\x82\xacx", {0x2D78}},  // euro sign
        {"emoji: dropped", "\xf0\x9f\x98\x80x", {0x2D78}},
        {"C0 glyph is not a control key", "\xe2\x98\xbax", {0x2D78}},  // smiling face
        {"overlong encoding dropped", "\xc1\x81x", {0x2D78}},
        {"stray continuation dropped", "\x80\xbfx", {0x2D78}},
        {"cut short by ASCII", "\xc3x", {0x2D78}},
        {"surrogate dropped", "\xed\xa0\x80x", {0x2D78}},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
    }
    // Split across reads.
    KeyDecoder d;
    // Two of the three bytes of U+2554; nothing can be queued until 94h completes it.
    feed(d, "\xe2\x95", 0);
    feed(d, "\x94", MS);
    EXPECT_EQ(take(d), std::vector<uint16_t>{0x00C9});
}

TEST(HostKeys, QueueHoldsWhatItWasFed) {
    KeyDecoder d;
    EXPECT_EQ(d.room(), KeyDecoder::QUEUE_KEYS);
    std::string many(KeyDecoder::QUEUE_KEYS, 'a');
    // Fills the queue to exactly its capacity, so room reaches 0 with no key lost, and one pop
    // must free exactly one place.
    feed(d, many, 0);
    EXPECT_EQ(d.room(), 0);
    EXPECT_EQ(d.waiting(), KeyDecoder::QUEUE_KEYS);
    uint16_t w = 0;
    ASSERT_TRUE(d.pop(&w));
    EXPECT_EQ(w, 0x1E61);
    EXPECT_EQ(d.room(), 1);
}

}  // namespace

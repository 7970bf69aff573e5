// INT 16h and the BIOS key buffer: a ring of 16 words at 0040:001E whose head
// (next key to read) and tail (next free word) are offsets in segment 0040h,
// kept in the data area where the keyboard interrupt and INT 16h meet.
#include "platform/emu/keyboard.h"

#include <cctype>

namespace emu {

namespace {

// INT 16h functions.
enum : uint8_t {
    KBD_READ = 0x00,   // wait for a key and take it
    KBD_CHECK = 0x01,  // look at the next key, ZF set when none
    KBD_STORE = 0x05,  // put a key word into the buffer
};

constexpr uint16_t FLAG_ZF = 0x0040;
constexpr uint16_t BUFFER_START = BDA_KBD_BUFFER;
constexpr uint16_t BUFFER_END = BUFFER_START + 2 * KBD_BUFFER_WORDS;

uint16_t next_slot(uint16_t off) {
    off = static_cast<uint16_t>(off + 2);
    return off >= BUFFER_END ? BUFFER_START : off;
}

// Anything other than a word inside the buffer (the door may poke the data
// area) counts as the buffer's start, so a bad pointer empties the buffer
// instead of reading beyond it.
uint16_t valid_slot(uint16_t off) {
    bool inside = off >= BDA_KBD_BUFFER && off < BUFFER_END && (off - BDA_KBD_BUFFER) % 2 == 0;
    return inside ? off : BUFFER_START;
}

}  // namespace

Keyboard::Keyboard(Machine& m) : m_(m) {
    m_.poke16(BDA_SEG, BDA_KBD_START, BDA_KBD_BUFFER);
    m_.poke16(BDA_SEG, BDA_KBD_END, BUFFER_END);
    m_.poke16(BDA_SEG, BDA_KBD_HEAD, BDA_KBD_BUFFER);
    m_.poke16(BDA_SEG, BDA_KBD_TAIL, BDA_KBD_BUFFER);
    m_.install_service(0x16, [](void* keyboard, IntRegs& r) { static_cast<Keyboard*>(keyboard)->service(r); }, this);
}

bool Keyboard::push(uint16_t word) {
    uint16_t head = valid_slot(m_.peek16(BDA_SEG, BDA_KBD_HEAD));
    uint16_t tail = valid_slot(m_.peek16(BDA_SEG, BDA_KBD_TAIL));
    uint16_t next = next_slot(tail);
    if (next == head) return false;  // the BIOS beeps and drops the key
    m_.poke16(BDA_SEG, tail, word);
    m_.poke16(BDA_SEG, BDA_KBD_TAIL, next);
    return true;
}

bool Keyboard::pop(uint16_t* word) {
    uint16_t head = valid_slot(m_.peek16(BDA_SEG, BDA_KBD_HEAD));
    uint16_t tail = valid_slot(m_.peek16(BDA_SEG, BDA_KBD_TAIL));
    if (head == tail) return false;
    *word = m_.peek16(BDA_SEG, head);
    m_.poke16(BDA_SEG, BDA_KBD_HEAD, next_slot(head));
    return true;
}

int Keyboard::free_slots() const {
    int head = (valid_slot(m_.peek16(BDA_SEG, BDA_KBD_HEAD)) - BDA_KBD_BUFFER) / 2;
    int tail = (valid_slot(m_.peek16(BDA_SEG, BDA_KBD_TAIL)) - BDA_KBD_BUFFER) / 2;
    int used = (tail - head + KBD_BUFFER_WORDS) % KBD_BUFFER_WORDS;
    return KBD_BUFFER_WORDS - 1 - used;
}

bool Keyboard::empty() const {
    return valid_slot(m_.peek16(BDA_SEG, BDA_KBD_HEAD)) == valid_slot(m_.peek16(BDA_SEG, BDA_KBD_TAIL));
}

void Keyboard::service(IntRegs& r) {
    switch (reg_hi(r.ax)) {
    case KBD_READ: {
        uint16_t word = 0;
        // The BIOS spins here until the keyboard interrupt stores a key;
        // each turn lets time pass and the wiring feed what is due.
        while (!pop(&word)) {
            m_.idle_poll();
            m_.boundary();
        }
        m_.note_activity();
        r.ax = word;
        break;
    }
    case KBD_CHECK: {
        if (empty()) m_.idle_poll();
        uint16_t head = valid_slot(m_.peek16(BDA_SEG, BDA_KBD_HEAD));
        if (empty()) {
            r.flags |= FLAG_ZF;
        } else {
            r.flags &= static_cast<uint16_t>(~FLAG_ZF);
            r.ax = m_.peek16(BDA_SEG, head);
        }
        break;
    }
    case KBD_STORE:
        m_.note_activity();
        r.ax = reg_make(reg_hi(r.ax), push(r.cx) ? 0 : 1);
        break;
    default:
        break;  // functions this PC's BIOS lacks change nothing
    }
}

// ------------------------------------------------------------- key words

namespace {

struct NamedKey {
    const char* name;
    uint16_t word;
};

constexpr NamedKey NAMED_KEYS[] = {
    {"F1", 0x3B00},   {"F2", 0x3C00},   {"F3", 0x3D00},    {"F4", 0x3E00},   {"F5", 0x3F00},
    {"F6", 0x4000},   {"F7", 0x4100},   {"F8", 0x4200},    {"F9", 0x4300},   {"F10", 0x4400},
    {"C-F10", 0x6700}, {"Home", 0x4700}, {"End", 0x4F00},  {"PgUp", 0x4900}, {"PgDn", 0x5100},
    {"Up", 0x4800},   {"Down", 0x5000}, {"Left", 0x4B00},  {"Right", 0x4D00}, {"Esc", 0x011B},
    {"Enter", 0x1C0D}, {"Bksp", 0x0E08}, {"C-Break", 0x0000}, {"Tab", 0x0F09},
};

bool same_name(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

// The scan code of the key that types each printable ASCII character (32-126)
// on a US keyboard, shifted or not.
constexpr uint8_t PRINTABLE_SCAN[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //   ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 0 1 2 3 4 5 6 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ A B C D E F G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // H I J K L M N O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // P Q R S T U V W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // ` a b c d e f g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // h i j k l m n o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // p q r s t u v w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // x y z { | } ~
};

}  // namespace

bool key_word_by_name(const std::string& name, uint16_t* word) {
    for (const NamedKey& k : NAMED_KEYS) {
        if (same_name(name, k.name)) {
            *word = k.word;
            return true;
        }
    }
    return false;
}

uint16_t key_word_for_char(uint8_t c) {
    auto word = [c](uint8_t scan) { return reg_make(scan, c); };
    switch (c) {
    case 0x00: return 0x0300;  // Ctrl-2
    case 0x08: return 0x0E08;  // Backspace
    case 0x09: return 0x0F09;  // the Tab key rather than Ctrl-I
    case 0x0D: return 0x1C0D;  // Enter
    case 0x1B: return 0x011B;  // Esc
    case 0x1C: return 0x2B1C;  // Ctrl-backslash
    case 0x1D: return 0x1B1D;  // Ctrl-]
    case 0x1E: return 0x071E;  // Ctrl-6
    case 0x1F: return 0x0C1F;  // Ctrl-minus
    case 0x7F: return 0x0E7F;  // Ctrl-Backspace
    default: break;
    }
    if (c >= 0x01 && c <= 0x1A) return word(PRINTABLE_SCAN['a' + c - 1 - 32]);  // Ctrl-letter
    if (c >= 0x20 && c <= 0x7E) return word(PRINTABLE_SCAN[c - 32]);
    return word(0);  // Alt and the keypad digits give no scan code
}

}  // namespace emu

// Fuzz targets for the pure parts of the Linux wiring: the telnet filter,
// the sysop's key decoder, the CP437/UTF-8 translation, and what the web
// makes of a browser's messages and of a request's names and addresses. Each gets the
// same bytes once in one read and once split into reads where the input's
// first byte says, and must give the same result both ways (a sequence or
// command split across reads is completed by the next read), besides the
// rules each states below. Part of targets.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/cp437_utf8.h"
#include "platform/host/key_decoder.h"
#include "platform/host/sysop/console_protocol.h"
#include "platform/host/telnet.h"
#include "platform/host/web/address.h"
#include "platform/host/web/keys.h"

namespace fuzz {

// The reads a stream of bytes arrives in: a read ends after byte i when
// bit i % 8 of `cuts` is set.
inline std::vector<std::vector<uint8_t>> split(const uint8_t* data, size_t size, uint8_t cuts) {
    std::vector<std::vector<uint8_t>> reads(1);
    for (size_t i = 0; i < size; ++i) {
        reads.back().push_back(data[i]);
        if (cuts & (1u << (i % 8))) reads.emplace_back();
    }
    return reads;
}

// One read into a key decoder (KeyDecoder, ConsoleInput) no more than
// room() bytes at a time, so no key is lost, its keys onto `keys`.
template <class Decoder>
void feed_read(Decoder& d, const std::vector<uint8_t>& read, emu::Nanos now, std::vector<uint16_t>& keys) {
    size_t at = 0;
    while (at < read.size()) {
        size_t n = std::min(read.size() - at, static_cast<size_t>(d.room()));
        d.feed(read.data() + at, n, now);
        at += n;
        uint16_t w;
        while (d.pop(&w)) keys.push_back(w);
    }
}

// Telnet from the client: the first byte chooses whether the filter
// negotiates (bit 7) and where reads are cut (bits 0-6).
inline std::string telnet_bytes(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    const bool negotiate = data[0] & 0x80;
    const uint8_t cuts = data[0] & 0x7F;
    ++data;
    --size;

    host::TelnetFilter whole(negotiate);
    std::vector<uint8_t> data_whole, answers_whole;
    whole.start(answers_whole);
    whole.decode(data, size, data_whole, answers_whole);

    host::TelnetFilter pieces(negotiate);
    std::vector<uint8_t> data_pieces, answers_pieces;
    pieces.start(answers_pieces);
    for (const std::vector<uint8_t>& r : split(data, size, cuts))
        pieces.decode(r.data(), r.size(), data_pieces, answers_pieces);

    std::string why;
    if (data_whole != data_pieces) why += "telnet data depends on where reads end; ";
    if (answers_whole != answers_pieces) why += "telnet answers depend on where reads end; ";
    // The door never gets more bytes than came, and every answer is a whole
    // option command: IAC, WILL/WONT/DO/DONT, the option.
    if (data_whole.size() > size) why += "telnet made data bytes up; ";
    if (answers_whole.size() % 3 != 0) why += "telnet answer cut short; ";
    for (size_t i = 0; i + 2 < answers_whole.size(); i += 3) {
        if (answers_whole[i] != host::TELNET_IAC || answers_whole[i + 1] < host::TELNET_WILL)
            why += "telnet answer is not an option command; ";
    }
    // Data the door sends, encoded, reads back as the same bytes on a
    // filter that has nothing pending (CR apart, whose meaning depends on
    // what follows it).
    host::TelnetFilter back(false);
    std::vector<uint8_t> encoded, decoded, ignored;
    for (uint8_t b : data_whole)
        if (b != '\r') host::TelnetFilter::encode(b, encoded);
    back.decode(encoded.data(), encoded.size(), decoded, ignored);
    std::vector<uint8_t> expected;
    for (uint8_t b : data_whole)
        if (b != '\r') expected.push_back(b == 0x7F ? 0x08 : b);
    if (decoded != expected) why += "telnet does not read back what it encodes; ";
    return why;
}

// The sysop's terminal: the first byte says where reads are cut; all reads
// come at one moment, then time passes beyond every deadline.
inline std::string key_bytes(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    const uint8_t cuts = data[0];
    ++data;
    --size;
    const emu::Nanos now = 1000000000LL;

    auto decode = [&](const std::vector<std::vector<uint8_t>>& reads, std::string& why) {
        host::KeyDecoder d;
        std::vector<uint16_t> keys;
        for (const std::vector<uint8_t>& r : reads) feed_read(d, r, now, keys);
        emu::Nanos deadline = d.deadline();
        if (deadline != emu::NEVER) {
            if (deadline < now) why += "key deadline in the past; ";
            d.advance(deadline);
        }
        if (d.deadline() != emu::NEVER) why += "key sequence left open past its deadline; ";
        uint16_t w;
        while (d.pop(&w)) keys.push_back(w);
        return keys;
    };

    std::string why;
    std::vector<uint8_t> all(data, data + size);
    std::vector<uint16_t> whole = decode({all}, why);
    std::vector<uint16_t> pieces = decode(split(data, size, cuts), why);
    if (whole != pieces) why += "keys depend on where reads end; ";
    if (whole.size() > size) why += "more keys than bytes; ";
    return why;
}

// UTF-8 from a caller's terminal: the first byte says where reads are cut.
inline std::string utf8_bytes(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    const uint8_t cuts = data[0];
    ++data;
    --size;

    std::vector<uint8_t> whole, pieces;
    host::Utf8Decoder a, b;
    a.decode(data, size, whole);
    for (const std::vector<uint8_t>& r : split(data, size, cuts)) b.decode(r.data(), r.size(), pieces);

    std::string why;
    if (whole != pieces) why += "utf-8 depends on where reads end; ";
    if (whole.size() > size) why += "utf-8 made bytes up; ";
    // What the door got, sent back to the terminal and read again, is the
    // same CP437 text.
    std::vector<uint8_t> encoded, again;
    for (uint8_t c : whole) host::cp437_to_utf8(c, encoded);
    host::Utf8Decoder c;
    c.decode(encoded.data(), encoded.size(), again);
    if (again != whole) why += "cp437 to utf-8 does not read back; ";
    return why;
}

// A message from a browser to `sumbrel web`: the first byte's bit 0 says
// whether the shell is allowed; the rest is the message. Whatever it is, the
// door's key decoder never makes F5 of its bytes unless the shell is
// allowed, text brings no control character, and bytes go only to a node.
// Browser messages to a door's keyboard, end to end: byte 0 bit 0 is
// --allow-shell, bits 1-7 where the reads of the key messages are cut;
// the rest is WebSocket messages, one a line. What `sumbrel web` makes of
// each goes to a door's console input as key messages; the door must get
// exactly the key words the web made, however the stream is cut and however
// long each read waits, and never F5 without --allow-shell.
inline std::string web_message(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    const bool allow_shell = (data[0] & 1) != 0;
    const uint8_t cuts = static_cast<uint8_t>(data[0] >> 1);
    std::string messages(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    std::vector<uint16_t> sent;
    std::string stream(1, static_cast<char>(host::KEY_MESSAGES_MARK));
    size_t at = 0;
    while (at <= messages.size()) {
        size_t end = messages.find('\n', at);
        if (end == std::string::npos) end = messages.size();
        web::BrowserInput in = web::browser_input(std::string_view(messages).substr(at, end - at), allow_shell);
        at = end + 1;
        if (in.kind == web::BrowserInput::Kind::Keys && (in.node <= 0 || in.words.empty()))
            why += "web keys with no node or no keys; ";
        if (in.kind != web::BrowserInput::Kind::Keys) {
            if (!in.words.empty() && in.node > 0) why += "web keys that go nowhere were kept; ";
            continue;
        }
        for (uint16_t w : in.words) {
            sent.push_back(w);
            stream += host::key_message(w);
        }
    }
    for (uint16_t w : sent)
        if (!allow_shell && w == 0x3F00) why += "F5 from the web without --allow-shell; ";
    // The door's side, reads cut where byte 0 says; with `late` a lone ESC's
    // wait has run out before every read, as when the door was stopped.
    auto door = [&](bool late) {
        host::ConsoleInput input;
        std::vector<uint16_t> got;
        emu::Nanos now = 0;
        for (const std::vector<uint8_t>& r :
             split(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), late ? cuts : 0)) {
            feed_read(input, r, now, got);
            if (late) now += host::ESC_TIMEOUT * 4;
            input.advance(now);
        }
        uint16_t w;
        while (input.pop(&w)) got.push_back(w);
        return got;
    };
    if (door(false) != sent) why += "the door's keys are not the web's; ";
    if (door(true) != sent) why += "the door's keys depend on where and when reads end; ";
    return why;
}

// A request's Host, Origin, X-Forwarded-For and Forwarded (the rest, one a
// line), from a peer that byte 0 bit 0 says is a trusted proxy, to a server
// that bit 1 says is plain HTTP. The client's address must be the peer's
// own unless the peer is a proxy, and always an address as the limits keep
// them (one that reads back as itself); an Origin may be accepted only
// for a Host that is accepted, and only over https for a TLS server.
inline std::string web_request(const uint8_t* data, size_t size) {
    if (size == 0) return "";
    namespace ip = boost::asio::ip;
    const bool from_proxy = (data[0] & 1) != 0;
    const bool plain = (data[0] & 2) != 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string field[4];
    for (size_t i = 0, at = 0; i < 4 && at <= rest.size(); ++i) {
        size_t end = std::min(rest.find('\n', at), rest.size());
        field[i] = rest.substr(at, end - at);
        at = end + 1;
    }
    const std::string& host = field[0];
    const std::string& origin = field[1];
    std::string why;
    const ip::address peer = ip::make_address(from_proxy ? "127.0.0.1" : "192.0.2.9");
    const std::vector<ip::address> proxies = {ip::make_address("127.0.0.1"), ip::make_address("::1")};
    std::string client = web::client_address(peer, field[2], field[3], proxies);
    if (!from_proxy && client != web::address_key(peer)) why += "a client's own headers were believed; ";
    std::string bare = client.size() > 3 && client.compare(client.size() - 3, 3, "/64") == 0
                           ? client.substr(0, client.size() - 3)
                           : client;
    boost::system::error_code ec;
    ip::address back = ip::make_address(bare, ec);
    if (ec || web::address_key(back) != client) why += "the client's address is no address: " + client + "; ";

    web::HostNames names;
    names.add("127.0.0.1");
    names.add("localhost");
    names.add("bbs.example.org");
    names.add("*.example.net");
    if (names.allows_origin(origin, host, plain) && !names.allows(host)) why += "an Origin for a foreign Host; ";
    std::string o = origin;
    for (char& c : o) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!plain && names.allows_origin(origin, host, plain) && o.rfind("https://", 0) != 0)
        why += "plain http accepted by a TLS server; ";
    return why;
}

}  // namespace fuzz

// How many connections the web server holds, in all and from each client
// address, and which to give up when it must. Pure bookkeeping: the server
// (server.cpp) closes what this says to close.
//
// The numbers: MAX_CONNECTIONS in all, or half the process's descriptor
// limit when that is less (the other half is for the doors' consoles, the
// call log and the server's own); PER_ADDRESS from one peer address (an
// IPv6 peer by its /64: address_key, address.h). A browser opens a few connections and one
// WebSocket, so a sysop with a phone and a desktop behind one address uses
// a dozen at most.
//
// A connection over its address's share is closed at once. When the
// connections in all are at the cap, the one that has waited longest for a
// request (idle: accepted, or kept alive after an answer, with no request
// yet) is given up for the new one, so that connections held open and idle
// by someone else cannot keep the sysop out; when none is idle, the new one
// is closed. A proxy named with --proxy brings every client through its own
// address: its connections count only in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace web {

constexpr size_t MAX_CONNECTIONS = 512;
constexpr size_t PER_ADDRESS = 32;

// The cap in all for a process that may hold `descriptors` open files.
size_t connections_in_all(uint64_t descriptors);

class ConnectionTable {
public:
    using Id = uint64_t;  // 0: none
    ConnectionTable(size_t in_all, size_t per_address) : in_all_(in_all), per_address_(per_address) {}

    struct Admission {
        Id id = 0;     // 0: close the new connection at once
        Id evict = 0;  // a connection to close first, already out of the table
    };
    // A new connection from peer `key` (address_key); a proxy's count only
    // in all. It starts idle.
    Admission admit(const std::string& key, bool proxy);
    // Whether connection `id` is waiting for a request.
    void set_idle(Id id, bool idle);
    // The connection that has been idle longest, taken out of the table
    // (to close when the descriptors run out), or 0.
    Id evict_idle();
    // Connection `id` has closed (nothing when it was evicted).
    void leave(Id id);

    size_t size() const { return entries_.size(); }
    size_t from(const std::string& key) const;

private:
    struct Entry {
        std::string key;
        bool counted;  // in its address's share
        bool idle;
        std::list<Id>::iterator at;  // in idle_, while idle
    };
    void remove(std::unordered_map<Id, Entry>::iterator it);

    size_t in_all_, per_address_;
    Id next_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, size_t> per_key_;
    std::list<Id> idle_;  // longest idle first
};

}  // namespace web

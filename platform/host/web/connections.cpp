// The web server's connections, counted.
#include "platform/host/web/connections.h"

namespace web {

// A limit of 1000 descriptors gives 500, and 1024 or more gives 512; comparing before the cast
// keeps a huge 64-bit value from being cut short.
size_t connections_in_all(uint64_t descriptors) {
    uint64_t half = descriptors / 2;
    return half < MAX_CONNECTIONS ? static_cast<size_t>(half) : MAX_CONNECTIONS;
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& key, bool proxy) {
    Admission a;
    // Tested before the eviction, so that a peer over its share never costs another connection its
    // place.
    if (!proxy && from(key) >= per_address_) return a;
    if (entries_.size() >= in_all_) {
        a.evict = evict_idle();
        if (a.evict == 0) return a;
    }
    a.id = next_++;
    idle_.push_back(a.id);
    entries_.emplace(a.id, Entry{key, !proxy, true, std::prev(idle_.end())});
    if (!proxy) ++per_key_[key];
    return a;
}

void ConnectionTable::set_idle(Id id, bool idle) {
    auto it = entries_.find(id);
    // A repeated state must change nothing: a second insert would leave a stale id in idle_, and a
    // second erase would use a dead iterator.
    if (it == entries_.end() || it->second.idle == idle) return;
    it->second.idle = idle;
    if (idle)
        it->second.at = idle_.insert(idle_.end(), id);
    else
        idle_.erase(it->second.at);
}

ConnectionTable::Id ConnectionTable::evict_idle() {
    if (idle_.empty()) return 0;
    Id id = idle_.front();
    remove(entries_.find(id));
    return id;
}

void ConnectionTable::leave(Id id) {
    auto it = entries_.find(id);
    if (it != entries_.end()) remove(it);
}

size_t ConnectionTable::from(const std::string& key) const {
    auto it = per_key_.find(key);
    return it == per_key_.end() ? 0 : it->second;
}

void ConnectionTable::remove(std::unordered_map<Id, Entry>::iterator it) {
    Entry& e = it->second;
    if (e.idle) idle_.erase(e.at);
    if (e.counted) {
        auto k = per_key_.find(e.key);
        // The key goes with its last counted connection, so per_key_ doesn't grow with every
        // address ever seen.
        if (k != per_key_.end() && --k->second == 0) per_key_.erase(k);
    }
    entries_.erase(it);
}

}  // namespace web

// The client's address behind trusted proxies, and the names this server
// answers to.
#include "platform/host/web/address.h"

#include <algorithm>

namespace web {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parse_ip(std::string_view s, asio::ip::address* a) {
    boost::system::error_code ec;
    *a = asio::ip::make_address(std::string(s), ec);
    return !ec;
}

// An address as proxies write it: "192.0.2.1", "192.0.2.1:4711",
// "2001:db8::1", "[2001:db8::1]:4711", quoted or not.
bool forwarded_ip(std::string_view s, asio::ip::address* a) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        return close != std::string_view::npos && parse_ip(s.substr(1, close - 1), a) && a->is_v6();
    }
    if (std::count(s.begin(), s.end(), ':') == 1) s = s.substr(0, s.find(':'));
    return parse_ip(s, a);
}

// Each element's address, left to right; an element that is none as the
// unspecified address (0.0.0.0), which no proxy is.
std::vector<asio::ip::address> x_forwarded_for_list(std::string_view v) {
    std::vector<asio::ip::address> out;
    while (!trim(v).empty()) {
        size_t comma = v.find(',');
        asio::ip::address a;
        if (!forwarded_ip(v.substr(0, comma), &a)) a = asio::ip::address_v4();
        out.push_back(a);
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
    return out;
}

// Forwarded (RFC 7239): elements split by commas, each of pairs split by
// semicolons; the for= pair of each.
std::vector<asio::ip::address> forwarded_list(std::string_view v) {
    std::vector<asio::ip::address> out;
    while (!trim(v).empty()) {
        size_t comma = v.find(',');
        std::string_view element = v.substr(0, comma);
        asio::ip::address a = asio::ip::address_v4();
        while (!element.empty()) {
            size_t semi = element.find(';');
            std::string_view pair = trim(element.substr(0, semi));
            if (pair.size() > 4 && lower(pair.substr(0, 4)) == "for=") forwarded_ip(pair.substr(4), &a);
            element = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
        }
        out.push_back(a);
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
    return out;
}

asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// "name:port" or "[v6]:port" into the name (lower case, an IPv6 address
// without brackets, no trailing dot) and the port's digits; false when it
// is neither.
bool split_host(std::string_view s, std::string* name, std::string* port) {
    s = trim(s);
    std::string_view rest;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) return false;
        *name = lower(s.substr(1, close - 1));
        asio::ip::address a;
        if (!parse_ip(*name, &a) || !a.is_v6()) return false;
        rest = s.substr(close + 1);
    } else {
        size_t colon = s.find(':');
        *name = lower(s.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    }
    port->clear();
    if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
            rest.find_first_not_of("0123456789", 1) != std::string_view::npos)
            return false;
        *port = std::string(rest.substr(1));
    }
    if (!name->empty() && name->back() == '.') name->pop_back();
    if (name->empty()) return false;
    for (char c : *name)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != ':' && c != '_')
            return false;
    return true;
}

}  // namespace

std::string address_key(const asio::ip::address& a) {
    asio::ip::address p = plain(a);
    if (p.is_v4()) return p.to_string();
    asio::ip::address_v6::bytes_type b = p.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
}

std::string client_address(const asio::ip::address& peer, std::string_view x_forwarded_for, std::string_view forwarded,
                           const std::vector<asio::ip::address>& proxies) {
    auto trusted = [&proxies](const asio::ip::address& a) {
        return std::find(proxies.begin(), proxies.end(), plain(a)) != proxies.end();
    };
    if (!trusted(peer)) return address_key(peer);
    // X-Forwarded-For first: it is what nginx, Apache, Caddy and HAProxy
    // add to by default, and they pass a client's own Forwarded through
    // untouched, so that one may be anything a client wrote.
    std::vector<asio::ip::address> hops =
        !trim(x_forwarded_for).empty() ? x_forwarded_for_list(x_forwarded_for) : forwarded_list(forwarded);
    asio::ip::address client = peer;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        if (it->is_unspecified()) break;  // not an address: the proxy's own, which wrote it
        client = *it;
        if (!trusted(*it)) break;
    }
    return address_key(client);
}

void HostNames::add(std::string name) {
    // "name:port" and "[v6]:port" as their names (a port is never compared).
    std::string host, port;
    if (split_host(name, &host, &port)) name = host;
    name = lower(name);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    asio::ip::address a;
    if (parse_ip(name, &a)) name = plain(a).to_string();
    if (!name.empty() && std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

bool HostNames::allows_name(const std::string& name) const {
    asio::ip::address a;
    if (parse_ip(name, &a)) {
        std::string canonical = plain(a).to_string();
        return any_ip_ || std::find(names_.begin(), names_.end(), canonical) != names_.end();
    }
    for (const std::string& n : names_) {
        if (n == name) return true;
        // "*.example.org": exactly one label in front of example.org.
        if (n.size() > 2 && n[0] == '*' && n[1] == '.') {
            std::string_view base = std::string_view(n).substr(1);
            if (name.size() > base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0 &&
                name.find('.') == name.size() - base.size())
                return true;
        }
    }
    return false;
}

bool HostNames::allows(std::string_view host) const {
    std::string name, port;
    return split_host(host, &name, &port) && allows_name(name);
}

bool HostNames::allows_origin(std::string_view origin, std::string_view host, bool plain_http) const {
    std::string o = lower(trim(origin));
    std::string scheme = o.rfind("https://", 0) == 0 ? "https" : plain_http && o.rfind("http://", 0) == 0 ? "http" : "";
    if (scheme.empty()) return false;
    std::string o_name, o_port, h_name, h_port;
    if (!split_host(std::string_view(o).substr(scheme.size() + 3), &o_name, &o_port) ||
        !split_host(host, &h_name, &h_port) || !allows_name(o_name))
        return false;
    // A browser leaves the scheme's own port out of both; a proxy may not.
    const char* usual = scheme == "https" ? "443" : "80";
    if (o_port == usual) o_port.clear();
    if (h_port == usual) h_port.clear();
    return o_name == h_name && o_port == h_port;
}

}  // namespace web

// Who a request comes from, and which names it may be sent to.
//
// The client's address is what the sign-in limits (and the caps on
// connections) count by, so it is made in one place: the peer's own, or,
// when the peer is one of the proxies named with --proxy, the right-most
// address of its X-Forwarded-For (else Forwarded) that is not itself such a
// proxy. Only the proxy's own entry can be believed: a client may put
// anything to the left of it. An IPv6 client counts by its /64, the least a
// home or a host is given, so that one line cannot pose as 2^64 others.
//
// The names: a browser at a name that is none of this server's (a web page
// on the sysop's machine, under a name it has pointed at 127.0.0.1) is
// answered 421 and nothing else, so it can neither sign in nor read.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The key the limits keep for `a`: IPv4 (an IPv4-mapped IPv6 address as
// its IPv4) as written, IPv6 as its /64 ("2001:db8:1:2::/64").
std::string address_key(const boost::asio::ip::address& a);

// The client behind `peer`: `x_forwarded_for` and `forwarded` are those
// headers' values (several of one joined by commas), believed only when
// `peer` is in `proxies`. An entry that is no address ("unknown", an
// obfuscated name) counts as the proxy that wrote it.
std::string client_address(const boost::asio::ip::address& peer, std::string_view x_forwarded_for,
                           std::string_view forwarded, const std::vector<boost::asio::ip::address>& proxies);

// The names a server answers to: host names (lower case, no trailing dot;
// "*.example.org" for one label's wildcard, as certificates have them) and
// IP addresses. `any_ip`: every IP address literal, for a server listening
// on all of them (a literal cannot be pointed elsewhere, so it is no
// rebinding).
class HostNames {
public:
    void add(std::string name);
    void allow_any_ip() { any_ip_ = true; }
    const std::vector<std::string>& names() const { return names_; }

    // Whether a Host header ("name", "name:port", "[v6]:port") names this
    // server.
    bool allows(std::string_view host) const;
    // Whether an Origin header names this server as the browser reached it:
    // https (or http when `plain`), a host this server answers to, and the
    // same host and port as the request's Host.
    bool allows_origin(std::string_view origin, std::string_view host, bool plain) const;

private:
    bool allows_name(const std::string& name) const;
    std::vector<std::string> names_;
    bool any_ip_ = false;
};

}  // namespace web

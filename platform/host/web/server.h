// The web console's HTTP and WebSocket server, after Boost.Beast's own
// examples: one session object per connection, async reads with limits on
// the header and the body, TLS through the same session code over an SSL
// stream. Every request passes one gate (Server::gate in server.cpp) before
// any handler: a Host that is none of the server's names gets 421 and
// nothing else; a WebSocket upgrade and every request that changes
// something (the sign-in among them) need an Origin of those names; the
// sign-in page and its static assets are open, everything else needs a live
// session or a remembered device.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/host/web/address.h"

namespace web {

struct ServerOptions {
    std::string address;  // an IP address
    unsigned short port = 0;
    std::string cert, key;  // both or neither: TLS
    std::string dir;        // the directory of consoles
    std::string log;        // the call log, or empty
    std::string password_hash;
    bool allow_shell = false;
    std::chrono::minutes idle{30};
    HostNames hosts;                                // what Host and Origin may name
    std::vector<boost::asio::ip::address> proxies;  // whose X-Forwarded-For is believed
    std::string devices;                            // the remembered devices' file
    int remember_days = 30;
};

// Serves until SIGINT or SIGTERM. Says on standard error where it listens
// (the port a port 0 was given), or why it cannot. Returns 0, or 1 when it
// could not start.
int serve(const ServerOptions& options);

}  // namespace web

// The web console's HTTP and WebSocket server, after Boost.Beast's own
// examples: one session object per connection, async reads with limits on
// the header and the body, TLS through the same session code over an SSL
// stream. Every request passes one gate (Server::gate in server.cpp) before
// any handler: the sign-in page and its static assets are open, everything
// else needs a live session, and a WebSocket upgrade also needs an Origin
// that is the server's own.
#pragma once

#include <chrono>
#include <string>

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
};

// Serves until SIGINT or SIGTERM. Says on standard error where it listens
// (the port a port 0 was given), or why it cannot. Returns 0, or 1 when it
// could not start.
int serve(const ServerOptions& options);

}  // namespace web

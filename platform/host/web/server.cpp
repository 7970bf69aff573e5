// HTTP, WebSocket and TLS for the web console (Boost.Beast over Asio).
#include "platform/host/web/server.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <unordered_map>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/host/web/address.h"
#include "platform/host/web/auth.h"
#include "platform/host/web/board.h"
#include "platform/host/web/connections.h"
#include "platform/host/web/keys.h"
#include "platform/host/web/page_files.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Limits on what a browser sends. A request's header past HEADER_LIMIT or
// body past BODY_LIMIT, or a WebSocket message past MESSAGE_LIMIT, closes
// that connection (and only that one).
constexpr uint32_t HEADER_LIMIT = 8192;
constexpr uint64_t BODY_LIMIT = 4096;
constexpr size_t MESSAGE_LIMIT = 64 * 1024;
constexpr size_t TARGET_LIMIT = 1024;
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
// A WebSocket whose session has ended (signed out, or idle past its time)
// is closed at the next of these looks.
constexpr auto SESSION_LOOK = std::chrono::seconds(10);
constexpr const char* COOKIE = "sumbrel_session";
// How long accepting rests when no descriptor is left for a connection.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// Sign-ins waiting for the hasher; past this many the next is told to try
// again (each address has at most PER_ADDRESS waiting, so this takes
// dozens of addresses guessing at once).
constexpr size_t MAX_WAITING = 256;
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void say(const std::string& line) { std::fprintf(stderr, "sumbrel web: %s\n", line.c_str()); }

// The value of cookie `name` in a Cookie header, or empty.
std::string cookie_value(std::string_view header, std::string_view name) {
    // Each pass cuts one part off the front, so the loop ends. For "a=1; sumbrel_session=xy" the
    // second part loses its leading space and gives "xy". The first cookie of the name wins, and a
    // value may itself hold '='.
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
    return std::string();
}

// application/x-www-form-urlencoded: the value of field `name`, decoded.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
    // The first field of the name wins; names are compared as sent, undecoded. A field that is
    // there but empty gives an empty string, a missing one nullopt, so callers can tell them
    // apart.
    while (!body.empty()) {
        size_t amp = body.find('&');
        std::string_view part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
        std::string out;
        std::string_view v = part.substr(eq + 1);
        for (size_t i = 0; i < v.size(); ++i) {
            auto hexval = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            };
            if (v[i] == '+') {
                out += ' ';
            } else if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 && hexval(v[i + 2]) >= 0) {
                // Two hex digits make one byte: "%2F" is 2 * 16 + 15 = 47, the slash. A '%'
                // without two hex digits after it is kept as it stands.
                out += static_cast<char>(hexval(v[i + 1]) * 16 + hexval(v[i + 2]));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return std::nullopt;
}

// /node/N with N from 1 to 99999, or 0.
int node_in_path(std::string_view path) {
    constexpr std::string_view PREFIX = "/node/";
    if (path.substr(0, PREFIX.size()) != PREFIX) return 0;
    std::string_view digits = path.substr(PREFIX.size());
    // Five digits at most keep n within 99999, far from overflow, and no leading zero means that a
    // node has one path: "/node/12" is 12, "/node/012" is 0.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return 0;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Where a sign-in may send the browser on: the page or one node's page.
std::string safe_next(std::string_view next) {
    // Compares whole values instead of looking for bad ones, so another site's address, or a known
    // path with a query added, falls back to "/".
    if (next == "/" || node_in_path(next) != 0) return std::string(next);
    return "/";
}

// A row serves two readers: gate() looks at path and open to decide whether a session is needed,
// handle() at path, file and type to answer.
struct Static {
    std::string_view path;
    std::string_view file;
    std::string_view type;
    bool open;  // served without a session: the sign-in page's assets
};
constexpr Static STATIC_FILES[] = {
    {"/static/style.css", "style.css", "text/css; charset=utf-8", true},
    {"/static/app.js", "app.js", "text/javascript; charset=utf-8", false},
};

}  // namespace

// What every connection shares: the sessions, the limits, the board.
class Server {
public:
    Server(asio::io_context& context, const ServerOptions& o, std::shared_ptr<Board> b, size_t in_all)
        : io(context), options(o), board(std::move(b)), sessions(o.idle), devices(o.devices),
          connections(std::make_shared<Connections>(in_all)) {}

    asio::io_context& io;
    const ServerOptions& options;
    std::shared_ptr<Board> board;
    Sessions sessions;
    Devices devices;
    SignInLimiter limiter;
    // The open connections, counted, and how to close each by its id.
    // Shared with each connection, which may outlive the server by a moment
    // (its handler still queued when the server stops).
    struct Connections {
        explicit Connections(size_t in_all) : table(in_all, PER_ADDRESS) {}
        ConnectionTable table;
        std::unordered_map<ConnectionTable::Id, std::function<void()>> closers;
        void close(ConnectionTable::Id id) {
            auto it = closers.find(id);
            if (it == closers.end()) return;
            std::function<void()> close_it = it->second;
            close_it();
        }
    };
    std::shared_ptr<Connections> connections;
    // Argon2id takes a tenth of a second and 64 MB: one at a time, off
    // the thread that serves the doors' screens. Tries wait by the wrong
    // tries their address has made (SignInLimiter::slips): guessing from
    // many addresses then keeps waiting only the tries of addresses that
    // have never failed, not the sysop's.
    asio::thread_pool hasher{1};
    std::array<std::deque<std::function<void()>>, SignInLimiter::SUSPECT + 1> tries;
    bool hashing = false;
    bool tls() const { return !options.cert.empty(); }

    // False when too many tries wait already.
    bool verify(int slips, std::string password, std::function<void(bool)> done) {
        size_t waiting = 0;
        for (const auto& q : tries) waiting += q.size();
        if (waiting >= MAX_WAITING) return false;
        tries[static_cast<size_t>(slips)].push_back([this, password = std::move(password), done]() mutable {
            asio::post(hasher, [this, password = std::move(password), done]() mutable {
                bool ok = !password.empty() && verify_password(options.password_hash, password);
                sodium_memzero(password.data(), password.size());
                asio::post(io, [this, ok, done] {
                    hashing = false;
                    done(ok);
                    next_try();
                });
            });
        });
        next_try();
        return true;
    }

    void next_try() {
        if (hashing) return;
        for (auto& q : tries) {
            if (q.empty()) continue;
            hashing = true;
            auto job = std::move(q.front());
            q.pop_front();
            job();
            return;
        }
    }

    // Whether `token` is a session's or a remembered device's; a session's
    // idle time restarts unless only `looking`.
    bool signed_in(const std::string& token, bool looking = false) {
        if (looking ? sessions.alive(token, Clock::now()) : sessions.touch(token, Clock::now())) return true;
        return devices.alive(token, WallClock::now());
    }

    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    enum class Verdict { Open, Session, NoSession, BadOrigin, WrongHost };

    // The one gate in front of every handler.
    Verdict gate(const Request& req, std::string_view path, bool upgrade, std::string* token) {
        // Asked for under a name that is none of this server's: a page of
        // another site that had its name point here (DNS rebinding).
        if (!options.hosts.allows(req[http::field::host])) return Verdict::WrongHost;
        // Cookies go with cross-site requests that SameSite=Strict lets
        // through in no browser; the Origin is checked as well for the
        // WebSocket and for every request that changes something, the
        // sign-in too (which has no cookie to go by).
        bool changes = upgrade || (req.method() != http::verb::get && req.method() != http::verb::head);
        if (changes && !own_origin(req, upgrade)) return Verdict::BadOrigin;
        bool open = path == "/login" || path == "/favicon.ico";
        for (const Static& s : STATIC_FILES)
            if (s.path == path && s.open) open = true;
        if (open && !upgrade) return Verdict::Open;
        *token = cookie_value(req[http::field::cookie], COOKIE);
        if (!signed_in(*token)) return Verdict::NoSession;
        return Verdict::Session;
    }

    // Origin must be present for a WebSocket (browsers always send it), and
    // name this server as the request's Host does, over https, or over http
    // when this server is plain (behind a proxy or not).
    bool own_origin(const Request& req, bool required) const {
        auto it = req.find(http::field::origin);
        if (it == req.end()) return !required;
        return options.hosts.allows_origin(it->value(), req[http::field::host], !tls());
    }

    // The client's address (address.h), as every limit counts it.
    std::string client(const asio::ip::address& peer, const Request& req) const {
        auto joined = [&req](std::string_view name) {
            std::string all;
            for (auto [it, end] = req.equal_range(name); it != end; ++it)
                all += (all.empty() ? "" : ",") + std::string(it->value());
            return all;
        };
        return client_address(peer, joined("X-Forwarded-For"), joined("Forwarded"), options.proxies);
    }

    // A session's cookie ends with the browser; a device's after `days`.
    std::string session_cookie(const std::string& token, int days = 0) const {
        return std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" + (tls() ? "; Secure" : "") +
               (days > 0 ? "; Max-Age=" + std::to_string(days * 86400) : "");
    }

    // text(), redirect() and page() all build on this, so a header set here goes out with pages,
    // errors and redirects alike.
    Response respond(const Request& req, http::status status, std::string_view type, std::string body) const {
        Response res{status, req.version()};
        res.set(http::field::server, "sumbrel");
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("X-Frame-Options", "DENY");
        // same-origin, not no-referrer: under no-referrer a browser sends
        // "Origin: null" with the sign-in form, which the gate refuses.
        res.set("Referrer-Policy", "same-origin");
        res.set("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                "media-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
        // One year in seconds (365 * 86400). Browsers heed this header over https alone, so a
        // plain server leaves it out.
        if (tls()) res.set(http::field::strict_transport_security, "max-age=31536000");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        // Must follow the body: it sets Content-Length from the body's size, and a kept-alive
        // client finds the end of the response by that.
        res.prepare_payload();
        return res;
    }

    Response text(const Request& req, http::status status, const std::string& line) const {
        return respond(req, status, "text/plain; charset=utf-8", line + "\n");
    }

    // 303 makes the browser fetch the new place with GET, also after the POSTs of signing in and
    // out, so a reload does not send the form again.
    Response redirect(const Request& req, const std::string& to) const {
        Response res = respond(req, http::status::see_other, "text/plain; charset=utf-8", "See " + to + "\n");
        res.set(http::field::location, to);
        return res;
    }

    Response page(const Request& req, http::status status, std::string_view file, std::string_view message = {},
                  std::string_view next = {}) const {
        const PageFile* f = page_file(file);
        std::string body = f != nullptr ? std::string(f->data, f->size) : std::string();
        // Fills the first place where the mark stands; a page without the mark stays as it is.
        auto replace = [&body](std::string_view mark, std::string_view with) {
            size_t at = body.find(mark);
            if (at != std::string::npos) body.replace(at, mark.size(), with);
        };
        // Both are fixed texts of this file or a path safe_next() let
        // through: nothing a browser sent goes into the page as it came.
        replace("<!--message-->", message);
        replace("value=\"/\"", "value=\"" + std::string(next) + "\"");
        return respond(req, status, "text/html; charset=utf-8", body);
    }
};

// One connection's place in the table for as long as it lives (its HTTP
// session, then its WebSocket), and the way the server closes it.
class Connection {
public:
    Connection(std::shared_ptr<Server::Connections> all, ConnectionTable::Id id) : all_(std::move(all)), id_(id) {}
    ~Connection() {
        all_->table.leave(id_);
        all_->closers.erase(id_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    void idle(bool waiting) { all_->table.set_idle(id_, waiting); }
    void on_close(std::function<void()> close) { all_->closers[id_] = std::move(close); }

private:
    std::shared_ptr<Server::Connections> all_;
    ConnectionTable::Id id_;
};

namespace {

// A browser's WebSocket: the board's messages out, its keys in.
template <class Stream>
class WsSession : public Browser, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(Server& server, Stream&& stream, std::string token, std::shared_ptr<Connection> connection)
        : server_(server), ws_(std::move(stream)), token_(std::move(token)), look_(server.io), connection_(std::move(connection)) {}

    // `early`: bytes that came after the upgrade request in the same read
    // (a client may send its first message with the upgrade); they are the
    // WebSocket's first bytes, not lost.
    void start(Server::Request req, std::string early) {
        // Beast's server timeouts, with pings: a watching browser answers
        // them by itself (a background tab too, so its page alert still
        // comes), and one that is gone is closed after the idle time.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(MESSAGE_LIMIT);
        // A screen goes as one frame, not in pieces of the write buffer's size.
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "sumbrel"); }));
        auto self = this->shared_from_this();
        std::weak_ptr<WsSession> weak = self;
        connection_->on_close([weak] {
            if (auto s = weak.lock()) {
                beast::error_code ignored;
                beast::get_lowest_layer(s->ws_).socket().close(ignored);
            }
        });
        // Beast takes the handshake from these bytes and keeps what follows
        // the request for the stream's first reads.
        std::ostringstream request;
        request << req;
        handshake_ = request.str() + early;
        ws_.async_accept(asio::buffer(handshake_), [self](beast::error_code ec) {
            if (ec) return;
            self->open_ = true;
            self->server_.board->join(self);
            self->read();
            self->look();
        });
    }

    // Replaces what waits in the slot but not the message being sent, which write() has moved to
    // current_. If a write is under way this just leaves the message for its handler to pick up.
    void post(Slot slot, std::shared_ptr<const std::string> message) override {
        if (!open_) return;
        pending_[static_cast<size_t>(slot)] = std::move(message);
        write();
    }

private:
    // The order in which waiting messages go: small and urgent first, the
    // screen last (it is the one most often replaced while waiting).
    static constexpr Slot ORDER[] = {Slot::Bell, Slot::Nodes, Slot::Log, Slot::Screen};

    void write() {
        // Beast allows one write at a time on a stream, so writing_ holds back later calls until
        // the handler clears it.
        if (writing_ || !open_) return;
        for (Slot s : ORDER) {
            auto& p = pending_[static_cast<size_t>(s)];
            if (!p) continue;
            // The buffer given to async_write does not own its bytes; current_ keeps the text
            // alive until the handler, even if a newer message fills the slot meanwhile.
            current_ = std::move(p);
            p.reset();
            writing_ = true;
            ws_.text(true);
            auto self = this->shared_from_this();
            ws_.async_write(asio::buffer(*current_), [self](beast::error_code ec, size_t) {
                self->writing_ = false;
                self->current_.reset();
                if (ec) {
                    self->close();
                    return;
                }
                // Starts again from the head of ORDER, so a bell that came during a long screen
                // goes before the next screen. writing_ must be false by now or this call would do
                // nothing.
                self->write();
            });
            return;
        }
    }

    void read() {
        auto self = this->shared_from_this();
        ws_.async_read(in_, [self](beast::error_code ec, size_t) {
            if (ec) {
                // A message past MESSAGE_LIMIT ends here too: Beast has
                // sent the close (1009) already.
                self->close();
                return;
            }
            std::string message = beast::buffers_to_string(self->in_.data());
            self->in_.consume(self->in_.size());
            if (!self->server_.signed_in(self->token_)) {
                self->close_for_session();
                return;
            }
            self->take(message);
            self->read();
        });
    }

    // The browser's messages (keys.h): nothing in them reaches a door but
    // the key words browser_input makes of them.
    void take(const std::string& message) {
        BrowserInput in = browser_input(message, server_.options.allow_shell);
        if (in.kind == BrowserInput::Kind::Watch)
            server_.board->watch(*this, in.node);
        else if (in.kind == BrowserInput::Kind::Keys)
            server_.board->keys(in.node, in.words);
    }

    void look() {
        look_.expires_after(SESSION_LOOK);
        auto self = this->shared_from_this();
        look_.async_wait([self](beast::error_code ec) {
            if (ec || !self->open_) return;
            // Looking does not keep the session alive: only the sysop's use.
            if (!self->server_.signed_in(self->token_, true)) {
                self->close_for_session();
                return;
            }
            self->look();
        });
    }

    void close_for_session() {
        if (!open_) return;
        auto self = this->shared_from_this();
        // Started while the session still counts as open; its handler does nothing but hold the
        // session until the close handshake has ended or timed out.
        ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "signed out"),
                        [self](beast::error_code) {});
        // Leaves the board at once instead of waiting for the browser's answer, and with open_
        // false nothing more is written after the close frame. The pending read then fails, and
        // its own close() returns at once.
        close();
    }

    // A failed read, a failed write and an ended session can all lead here, even for the same
    // connection; the test of open_ lets leave() run once. Cancelling the timer frees the
    // reference its handler holds.
    void close() {
        if (!open_) return;
        open_ = false;
        look_.cancel();
        server_.board->leave(this);
    }

    Server& server_;
    websocket::stream<Stream> ws_;
    std::string handshake_;
    std::string token_;
    asio::steady_timer look_;
    beast::flat_buffer in_;
    bool open_ = false;
    bool writing_ = false;
    std::array<std::shared_ptr<const std::string>, 4> pending_;
    std::shared_ptr<const std::string> current_;
    std::shared_ptr<Connection> connection_;
};

// One HTTP connection, plain or TLS.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Server& server, Stream&& stream, asio::ip::address peer, std::shared_ptr<Connection> connection)
        : server_(server), stream_(std::move(stream)), peer_(peer), connection_(std::move(connection)) {}

    void start() {
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        connection_->on_close([weak] {
            if (auto s = weak.lock()) {
                beast::error_code ignored;
                beast::get_lowest_layer(s->stream_).socket().close(ignored);
            }
        });
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            read();
        } else {
            beast::get_lowest_layer(stream_).expires_after(REQUEST_TIMEOUT);
            auto self = this->shared_from_this();
            stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
    }

private:
    void read() {
        connection_->idle(true);
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(BODY_LIMIT);
        beast::get_lowest_layer(stream_).expires_after(REQUEST_TIMEOUT);
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
            if (ec == http::error::header_limit || ec == http::error::body_limit) {
                // Said in a line, then the connection closes.
                Server::Request bare;
                bare.version(11);
                auto res = self->server_.text(bare,
                                              ec == http::error::header_limit
                                                  ? http::status::request_header_fields_too_large
                                                  : http::status::payload_too_large,
                                              "The request is too large.");
                res.keep_alive(false);
                self->send(std::move(res));
                return;
            }
            if (ec) {
                self->shut();
                return;
            }
            self->handle(self->parser_->release());
        });
    }

    void handle(Server::Request req) {
        connection_->idle(false);
        // HEAD is answered wherever GET is, with the same header and no body.
        head_ = req.method() == http::verb::head;
        bool upgrade = websocket::is_upgrade(req);
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        std::string token;
        switch (server_.gate(req, path, upgrade && path == "/ws", &token)) {
        case Server::Verdict::WrongHost: {
            auto res =
                server_.text(req, http::status::misdirected_request, "This server does not answer to that name.");
            res.keep_alive(false);
            send(std::move(res));
            return;
        }
        case Server::Verdict::NoSession:
            if ((req.method() == http::verb::get || req.method() == http::verb::head) && !upgrade &&
                (path == "/" || node_in_path(path) != 0))
                send(server_.redirect(req, "/login?next=" + std::string(path)));
            else
                send(server_.text(req, http::status::unauthorized, "Sign in first."));
            return;
        case Server::Verdict::BadOrigin:
            send(server_.text(req, http::status::forbidden, "This request came from another site."));
            return;
        case Server::Verdict::Open:
        case Server::Verdict::Session:
            break;
        }
        std::string_view query =
            target.find('?') == std::string_view::npos ? std::string_view() : target.substr(target.find('?') + 1);
        if (target.size() > TARGET_LIMIT) {
            send(server_.text(req, http::status::uri_too_long, "The address is too long."));
            return;
        }
        // Every path this server has is plain: a dot segment, an escape or
        // a backslash is no path of its own, whatever it would resolve to.
        if (path.empty() || path[0] != '/' || path.find("..") != std::string_view::npos ||
            path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
            send(server_.text(req, http::status::bad_request, "No such path."));
            return;
        }
        if (upgrade) {
            if (path != "/ws") {
                send(server_.text(req, http::status::not_found, "No such path."));
                return;
            }
            beast::get_lowest_layer(stream_).expires_never();
            std::string early = beast::buffers_to_string(buffer_.data());
            std::make_shared<WsSession<Stream>>(server_, std::move(stream_), token, connection_)
                ->start(std::move(req), std::move(early));
            return;
        }
        bool get = req.method() == http::verb::get || head_;
        if (path == "/login" && get) {
            std::string next = "/";
            if (auto n = form_field(query, "next")) next = safe_next(*n);
            send(server_.page(req, http::status::ok, "login.html", "", next));
        } else if (path == "/login" && req.method() == http::verb::post) {
            sign_in(std::move(req));
        } else if (path == "/logout" && req.method() == http::verb::post) {
            server_.sessions.close(token);
            server_.devices.remove(token);
            auto res = server_.redirect(req, "/login");
            res.set(http::field::set_cookie, std::string(COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                                 (server_.tls() ? "; Secure" : ""));
            send(std::move(res));
        } else if ((path == "/" || node_in_path(path) != 0) && get) {
            send(server_.page(req, http::status::ok, "app.html"));
        } else if (path == "/session" && get) {
            send(server_.text(req, http::status::ok, "Signed in."));
        } else {
            for (const Static& s : STATIC_FILES) {
                if (s.path != path || !get) continue;
                const PageFile* f = page_file(s.file);
                send(server_.respond(req, http::status::ok, s.type, std::string(f->data, f->size)));
                return;
            }
            send(server_.text(req, http::status::not_found, "No such path."));
        }
    }

    void sign_in(Server::Request req) {
        auto now = Clock::now();
        std::string who = server_.client(peer_, req);
        if (int wait = server_.limiter.wait_seconds(who, now); wait > 0) {
            auto res = server_.text(req, http::status::too_many_requests, "Too many wrong passwords: wait a minute.");
            res.set(http::field::retry_after, std::to_string(wait));
            send(std::move(res));
            return;
        }
        int slips = server_.limiter.slips(who, now);
        std::string password = form_field(req.body(), "password").value_or("");
        std::string next = safe_next(form_field(req.body(), "next").value_or("/"));
        bool remember = form_field(req.body(), "remember").has_value();
        auto self = this->shared_from_this();
        auto req_ptr = std::make_shared<Server::Request>(std::move(req));
        bool queued = server_.verify(slips, std::move(password), [self, req_ptr, who, next, remember](bool ok) {
            self->signed_in(*req_ptr, who, ok, next, remember);
        });
        if (!queued) {
            auto res = server_.text(*req_ptr, http::status::service_unavailable, "Busy: try again in a moment.");
            res.set(http::field::retry_after, "5");
            send(std::move(res));
            return;
        }
        // The try counts until it is known to be right, so that tries sent
        // at once are limited as tries sent one after another.
        server_.limiter.failed(who, now);
    }

    void signed_in(const Server::Request& req, const std::string& who, bool ok, const std::string& next,
                   bool remember) {
        if (!ok) {
            say("a wrong password from " + who);
            send(server_.page(req, http::status::unauthorized, "login.html", "Wrong password.", next));
            return;
        }
        server_.limiter.forgive(who);
        auto res = server_.redirect(req, next);
        std::string token, error;
        if (remember) {
            int days = server_.options.remember_days;
            token = server_.devices.add(WallClock::now(), days, who, std::string(req[http::field::user_agent]), &error);
            if (!token.empty()) {
                say("signed in from " + who + ", this device remembered for " + std::to_string(days) + " days");
                res.set(http::field::set_cookie, server_.session_cookie(token, days));
            } else {
                say("signed in from " + who + "; the device could not be remembered: " + error);
            }
        }
        if (token.empty()) {
            if (!remember) say("signed in from " + who);
            res.set(http::field::set_cookie, server_.session_cookie(server_.sessions.open(Clock::now())));
        }
        send(std::move(res));
    }

    void send(Server::Response res) {
        if (head_) {
            // The length GET's body would have, and no body.
            res.content_length(res.body().size());
            res.body().clear();
            head_ = false;
        }
        res_ = std::make_shared<Server::Response>(std::move(res));
        auto self = this->shared_from_this();
        http::async_write(stream_, *res_, [self](beast::error_code ec, size_t) {
            bool again = !ec && self->res_->keep_alive();
            self->res_.reset();
            if (again)
                self->read();
            else
                self->shut();
        });
    }

    void shut() {
        beast::error_code ec;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Closes the sending side alone, so the client can still read the last response to its
            // end; the socket itself closes with the session.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        } else {
            // TLS says goodbye with a message and waits for the peer's; five seconds keep a silent
            // peer from holding the connection open.
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            auto self = this->shared_from_this();
            stream_.async_shutdown([self](beast::error_code) {});
        }
    }

    Server& server_;
    Stream stream_;
    asio::ip::address peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Server::Response> res_;
    bool head_ = false;  // the request being answered is a HEAD
    std::shared_ptr<Connection> connection_;
};

// The DNS names and IP addresses in a PEM certificate's subjectAltName,
// the names a server with it answers to. False with a reason when the file
// holds no certificate.
bool certificate_names(const std::string& path, std::vector<std::string>* names, std::string* error) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
    X509* cert = f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert == nullptr) {
        *error = path + ": no certificate in it";
        return false;
    }
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING* s = g->d.dNSName;
            names->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<size_t>(ASN1_STRING_length(s)));
        } else if (g->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* s = g->d.iPAddress;
            const unsigned char* p = ASN1_STRING_get0_data(s);
            int n = ASN1_STRING_length(s);
            if (n == 4) {
                asio::ip::address_v4::bytes_type b;
                std::copy(p, p + 4, b.begin());
                names->push_back(asio::ip::address_v4(b).to_string());
            } else if (n == 16) {
                asio::ip::address_v6::bytes_type b;
                std::copy(p, p + 16, b.begin());
                names->push_back(asio::ip::address_v6(b).to_string());
            }
        }
    }
    GENERAL_NAMES_free(sans);
    X509_free(cert);
    return true;
}

bool parse_ip(const std::string& s, asio::ip::address* a) {
    beast::error_code ec;
    *a = asio::ip::make_address(s, ec);
    return !ec;
}

}  // namespace

int serve(const ServerOptions& options) {
    asio::io_context io;
    std::optional<ssl::context> tls;
    if (!options.cert.empty()) {
        tls.emplace(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        // TLS 1.2 only with forward secrecy (ECDHE) and AEAD ciphers; TLS
        // 1.3's own suites are all of that kind and stay as OpenSSL has them.
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(tls->native_handle(), TLS12_CIPHERS) != 1) {
            say("TLS: OpenSSL knows none of the ciphers " + std::string(TLS12_CIPHERS));
            return 1;
        }
        beast::error_code ec;
        tls->use_certificate_chain_file(options.cert, ec);
        if (ec) {
            say("--cert " + options.cert + ": " + ec.message());
            return 1;
        }
        tls->use_private_key_file(options.key, ssl::context::pem, ec);
        if (ec) {
            say("--key " + options.key + ": " + ec.message());
            return 1;
        }
        if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
            say("--key " + options.key + " is not the key of --cert " + options.cert);
            return 1;
        }
    }
    asio::ip::address address;
    if (!parse_ip(options.address, &address)) {
        say("--listen: " + options.address + " is no IP address");
        return 2;
    }
    // The names it answers to, besides those given: its own address (every
    // address literal when it listens on all), localhost, and the names
    // its certificate is for.
    ServerOptions o = options;
    if (address.is_unspecified())
        o.hosts.allow_any_ip();
    else
        o.hosts.add(address.to_string());
    o.hosts.add("localhost");
    if (tls) {
        std::vector<std::string> names;
        std::string cert_error;
        if (!certificate_names(o.cert, &names, &cert_error)) {
            say("--cert: " + cert_error);
            return 1;
        }
        for (const std::string& n : names) o.hosts.add(n);
    }
    auto board = std::make_shared<Board>(io, options.dir, options.log);
    std::string error;
    if (!board->check_dir(&error)) {
        say(error);
        return 1;
    }
    struct rlimit files;
    uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                               ? static_cast<uint64_t>(files.rlim_cur)
                               : 1u << 20;
    Server server(io, o, board, connections_in_all(descriptors));
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        say("--listen " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
        return 1;
    }
    unsigned short port = acceptor.local_endpoint().port();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    say(std::string("listening on ") + (tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
        "/ for the consoles in " + options.dir + (options.allow_shell ? " (the shell key F5 allowed)" : ""));
    std::fflush(stderr);

    // A descriptor kept in reserve: when accept() finds none left, this one
    // is given up for a moment so that the waiting connection can be taken
    // and answered (or closed) rather than left to make the listening
    // socket ready again at once, which would spin.
    int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::steady_timer pause(io);
    std::function<void()> accept;
    auto refuse_one = [&] {
        if (reserve >= 0) ::close(reserve);
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!tls) {
                static constexpr char BUSY[] =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";
                ssize_t ignored = ::send(fd, BUSY, sizeof BUSY - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                (void)ignored;
            }
            ::close(fd);
        }
        reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    };
    auto take = [&](tcp::socket socket) {
        beast::error_code pec;
        auto remote = socket.remote_endpoint(pec);
        if (pec) return;  // gone already
        // A proxy this server believes brings every client through its own
        // address: its connections count only in all.
        bool proxy = std::find(o.proxies.begin(), o.proxies.end(), remote.address()) != o.proxies.end();
        ConnectionTable::Admission a = server.connections->table.admit(address_key(remote.address()), proxy);
        if (a.evict != 0) server.connections->close(a.evict);
        if (a.id == 0) return;  // over the cap: closed at once, as `socket` goes
        auto connection = std::make_shared<Connection>(server.connections, a.id);
        asio::ip::address peer = remote.address();
        if (tls) {
            std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                server, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls), peer, connection)
                ->start();
        } else {
            std::make_shared<HttpSession<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)), peer, connection)
                ->start();
        }
    };
    accept = [&] {
        acceptor.async_accept([&](beast::error_code aec, tcp::socket socket) {
            if (aec == asio::error::operation_aborted) return;
            if (aec == asio::error::no_descriptors || aec.value() == ENFILE) {
                // Out of descriptors: an idle connection makes room if there
                // is one; else one waiting connection is refused with the
                // reserve, and accepting rests a moment.
                if (ConnectionTable::Id id = server.connections->table.evict_idle()) {
                    server.connections->close(id);
                    accept();
                    return;
                }
                refuse_one();
                pause.expires_after(ACCEPT_PAUSE);
                pause.async_wait([&](beast::error_code pec) {
                    if (!pec) accept();
                });
                return;
            }
            if (!aec) take(std::move(socket));
            accept();
        });
    };
    accept();
    board->start();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
        acceptor.close();
        pause.cancel();
        board->stop();
        io.stop();
    });
    io.run();
    server.hasher.join();
    return 0;
}

}  // namespace web

// The sysop's console socket: owner-only, peer-checked, never blocking.
#include "platform/host/sysop/console_server.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/emu/keyboard.h"
#include "platform/emu/video.h"
#include "platform/host/cp437_utf8.h"
#include "platform/host/system.h"

namespace host {

namespace {

constexpr int LISTEN_BACKLOG = 8;
constexpr size_t READ_CHUNK = 256;
// A console's socket holds a few frames at most: one that reads slowly
// falls behind by no more than that before frames are dropped for it.
constexpr int CONSOLE_SEND_BUFFER = 2 * static_cast<int>(FRAME_BYTES);  // the kernel doubles it

// The part before the last slash: "/run/a/c" gives "/run/a", "/c" gives "/", and a bare "c" gives
// "." for the working directory.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool fill_address(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since one byte must remain for the
    // terminating zero that the memset has put there.
    if (path.empty() || path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.data(), path.size());
    return true;
}

// Used for waits and key timing, where setting the system's clock must not stretch or shorten an
// interval.
int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool console_user_allowed(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::vector<ConsoleSocket> console_sockets(const std::string& dir) {
    std::vector<ConsoleSocket> found;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty list as one without sockets.
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // lstat() looks at the entry itself, so a link to a socket is passed over, as is an entry
        // that vanished after readdir() named it.
        if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !console_user_allowed(st.st_uid))
            continue;
        found.push_back({name, st.st_ino});
    }
    ::closedir(d);
    return found;
}

bool console_directory_safe(const std::string& dir, std::string* why) {
    struct stat st;
    // stat() follows links, so a directory reached through one is judged by the owner and mode of
    // its target.
    if (::stat(dir.c_str(), &st) != 0) {
        *why = "directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " is not a directory";
        return false;
    }
    // Whoever may write the directory may replace the socket with one of
    // their own; a sticky bit does not stop them taking a name first.
    if (!console_user_allowed(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "directory " + dir +
               " may be written by other users; the console needs a directory only its owner can write";
        return false;
    }
    return true;
}

ConsoleServer::~ConsoleServer() { close_all(); }

// The checks run from harmless to final: address, directory, what already lies at the path, then
// bind and listen. The members are set only at the end, so is_open() stays false after any
// failure.
bool ConsoleServer::open(const std::string& path, std::string* error) {
    sockaddr_un addr;
    if (!fill_address(path, &addr)) {
        *error = "console " + path + ": the path is empty or too long for a socket";
        return false;
    }
    std::string why;
    if (!console_directory_safe(directory_of(path), &why)) {
        *error = "console " + path + ": " + why;
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "console " + path + ": a file that is not a socket is already there";
            return false;
        }
        // Only connecting tells a live door's socket from a leftover one, as the file looks the
        // same in both cases.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            *error = "console " + path + ": " + std::strerror(errno);
            return false;
        }
        int r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Saved at once, because close() may overwrite errno and the decision below depends on it.
        int e = errno;
        ::close(probe);
        if (r == 0) {
            *error = "console " + path + ": in use by another door that is running";
            return false;
        }
        // Only a refused connection shows that nobody listens. Any other error, such as missing
        // permission, leaves the file where it is.
        if (e != ECONNREFUSED) {
            *error = "console " + path + ": " + std::strerror(e);
            return false;
        }
        // Nobody listens: the socket of a door that died.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = "console " + path + ": the old socket cannot be removed: " + std::strerror(errno);
            return false;
        }
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "console " + path + ": " + std::strerror(errno);
        return false;
    }
    // The socket is made 0600 as it is bound, so it is never open to others
    // for a moment (the door is single-threaded here).
    mode_t old_mask = ::umask(0177);
    // Of the 0777 a socket file would otherwise get, the mask 0177 leaves 0600. The old mask is
    // put back whether or not the bind worked.
    int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::umask(old_mask);
    if (r != 0) {
        ::close(fd);
        *error = "console " + path + ": " +
                 (e == EADDRINUSE ? std::string("in use by another door that is running") : std::strerror(e));
        return false;
    }
    // The second lstat() records the device and inode of the file just made, by which close_all()
    // later knows its own socket.
    if (::listen(fd, LISTEN_BACKLOG) != 0 || ::lstat(path.c_str(), &st) != 0) {
        e = errno;
        ::unlink(path.c_str());
        ::close(fd);
        *error = "console " + path + ": " + std::strerror(e);
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

void ConsoleServer::add_fds(std::vector<pollfd>& fds) const {
    if (listen_fd_ < 0) return;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : consoles_) {
        short events = 0;
        if (c->input.room() > 0) events |= POLLIN;
        if (c->out_at < c->out.size()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
    }
}

void ConsoleServer::add_waits(std::vector<Waitable>& waits) const {
    std::vector<pollfd>& fds = waits_scratch_;
    fds.clear();
    add_fds(fds);
    for (const pollfd& p : fds) {
        uint8_t want = ((p.events & POLLIN) ? WAIT_READ : 0) | ((p.events & POLLOUT) ? WAIT_WRITE : 0);
        waits.push_back({p.fd, want, 0});
    }
}

emu::Nanos ConsoleServer::next_deadline() const {
    emu::Nanos t = emu::NEVER;
    for (const auto& c : consoles_) {
        emu::Nanos d = c->input.deadline();
        if (d < t) t = d;
    }
    return t;
}

void ConsoleServer::service(emu::Nanos /*now*/, bool known_quiet) {
    // With known_quiet the caller's own poll has already shown there is nothing to do, which saves
    // a second system call.
    if (listen_fd_ < 0 || known_quiet) return;
    poll_.clear();
    add_fds(poll_);
    // The zero timeout makes this a look, not a wait.
    if (::poll(poll_.data(), poll_.size(), 0) <= 0) return;
    // The consoles first, by their places in poll_ (those accepted below
    // were not in it).
    for (size_t i = 0; i < consoles_.size(); ++i) {
        Console& c = *consoles_[i];
        // Place 0 is the listening socket, so console i is at i + 1.
        short re = poll_[i + 1].revents;
        // A hang-up counts as readable: bytes sent before it can still be read, and the read that
        // then returns 0 marks the console gone.
        if (re & (POLLIN | POLLHUP | POLLERR)) c.readable = true;
        if (re & POLLOUT) send_queued(c);
        if (re & POLLNVAL) c.gone = true;
    }
    // Swept only after the loop, since erasing inside it would shift the consoles against their
    // places in poll_.
    drop_gone();
    if (poll_[0].revents & POLLIN) accept_consoles();
}

void ConsoleServer::accept_consoles() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: none waits; anything else: try at the next wake
        struct ucred cred;
        socklen_t len = sizeof cred;
        std::string refusal;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            refusal = "sumbrel: refused: the console could not tell who you are";
        } else if (!console_user_allowed(cred.uid)) {
            refusal = "sumbrel: refused: this console is uid " + std::to_string(::geteuid()) +
                      "'s own, and uid " + std::to_string(cred.uid) + " may not attach";
        } else if (consoles_.size() >= MAX_CONSOLES) {
            refusal = "sumbrel: refused: " + std::to_string(MAX_CONSOLES) + " consoles are attached already";
        }
        if (!refusal.empty()) {
            std::string m = console_message('R', refusal);
            // Best effort: a fresh socket's buffer takes one short line.
            ssize_t ignored = ::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::close(fd);
            continue;
        }
        int buffer = CONSOLE_SEND_BUFFER;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        auto c = std::make_unique<Console>();
        c->fd = fd;
        // The version first, so a client can refuse a door newer than it
        // knows before it reads anything else; then who is on the node.
        queue(*c, console_message('V', version_payload()));
        queue(*c, console_message('K', ""));
        if (!state_.empty()) queue(*c, state_);
        if (frame_known_) {
            queue(*c, frame_);
            c->stale = false;
        }
        send_queued(*c);
        consoles_.push_back(std::move(c));
    }
}

void ConsoleServer::queue(Console& c, const std::string& bytes) {
    // Sent bytes are dropped only when the queue is empty, so out_at must be taken into account
    // wherever out is measured.
    if (c.out_at == c.out.size()) {
        c.out.clear();
        c.out_at = 0;
    }
    // Only unsent bytes count. The limit is 8006 and a frame message has 4006 bytes, so two whole
    // frames never fit together.
    if (c.out.size() - c.out_at + bytes.size() > QUEUE_LIMIT) return;  // a stuck console loses it
    c.out += bytes;
}

void ConsoleServer::send_queued(Console& c) {
    // The first round sends what was queued, then adds the newest state or frame if the console
    // missed one; the second round sends that. Whatever the socket will not take stays queued
    // until POLLOUT brings service() back here.
    for (int round = 0; round < 2 && !c.gone; ++round) {
        while (c.out_at < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out_at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            c.gone = true;  // the attacher has gone
            return;
        }
        // Drained: the newest state and frame, if this console missed them.
        if (c.state_stale) {
            queue(c, state_);
            c.state_stale = false;
        }
        // No frame is owed: go round again only if a state was just queued, else the work is done.
        if (!c.stale || !frame_known_) {
            if (c.out_at < c.out.size()) continue;
            return;
        }
        queue(c, frame_);
        c.stale = false;
    }
}

void ConsoleServer::read_keys(Console& c, emu::Nanos now) {
    int room = c.input.room();
    if (!c.readable || room == 0) return;
    uint8_t buf[READ_CHUNK];
    size_t want = static_cast<size_t>(room) < sizeof buf ? static_cast<size_t>(room) : sizeof buf;
    ssize_t n = ::recv(c.fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
        c.input.feed(buf, static_cast<size_t>(n), now);
        if (static_cast<size_t>(n) < want) c.readable = false;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.gone = true;
    } else {
        c.readable = false;
    }
}

void ConsoleServer::take_keys(emu::Keyboard& keyboard, emu::Nanos now) {
    uint16_t word;
    for (auto& cp : consoles_) {
        Console& c = *cp;
        // Keys held from before go first; then what has newly arrived.
        for (int pass = 0; pass < 2; ++pass) {
            while (c.input.waiting() > 0 && keyboard.free_slots() > 0) {
                c.input.pop(&word);
                keyboard.push(word);
            }
            if (pass == 0) {
                c.input.advance(now);
                read_keys(c, now);
            }
        }
    }
    drop_gone();
}

void ConsoleServer::drop_keys(emu::Nanos now) {
    uint16_t word;
    for (auto& c : consoles_) {
        read_keys(*c, now);
        while (c->input.pop(&word)) {
        }
    }
    drop_gone();
}

bool ConsoleServer::wait_serving(int fd) {
    std::vector<pollfd> fds;
    for (;;) {
        // fd takes place 0 in a list of its own; service() makes its own poll with its own places,
        // so the two do not get mixed up.
        fds.assign(1, {fd, POLLIN, 0});
        add_fds(fds);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // An error or hang-up on fd ends the wait as well, and the caller meets it when it uses
        // fd.
        if (fds[0].revents != 0) return true;
        // Milliseconds to nanoseconds: 5 ms becomes 5000000.
        emu::Nanos now = static_cast<emu::Nanos>(monotonic_ms()) * 1000000;
        // service() must come first, because it sets the readable flags without which drop_keys()
        // reads nothing.
        service(now);
        drop_keys(now);
    }
}

int ConsoleServer::read_raw(uint8_t* buffer, int room) {
    int got = 0;
    for (auto& cp : consoles_) {
        Console& c = *cp;
        if (c.input.messages()) got += shell_keys(c, buffer + got, room - got);
        if (!c.readable || got >= room) continue;
        uint8_t in[READ_CHUNK];
        // Key messages are read as far as their queue has room (what does
        // not fit the buffer waits there); bytes only as far as the buffer.
        int fits = c.input.messages() ? c.input.room() : room - got;
        size_t want = static_cast<size_t>(fits) < sizeof in ? static_cast<size_t>(fits) : sizeof in;
        if (want == 0) continue;
        ssize_t n = ::recv(c.fd, in, want, MSG_DONTWAIT);
        if (n > 0) {
            if (c.input.terminal_bytes(in[0])) {
                std::memcpy(buffer + got, in, static_cast<size_t>(n));
                got += static_cast<int>(n);
            } else {
                c.input.feed(in, static_cast<size_t>(n), 0);
                got += shell_keys(c, buffer + got, room - got);
            }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            c.gone = true;
        } else {
            c.readable = false;
        }
    }
    drop_gone();
    return got;
}

int ConsoleServer::shell_keys(Console& c, uint8_t* buffer, int room) {
    int got = 0;
    uint16_t word;
    // A CP437 character is at most three bytes of UTF-8; what does not fit
    // waits in the console's queue for the next read.
    while (room - got >= 3 && c.input.pop(&word)) {
        auto ch = static_cast<uint8_t>(word & 0xFF);
        if (ch == 0) continue;  // a key without a character (F1, the arrows)
        if (ch < 0x80) {
            buffer[got++] = ch;
            continue;
        }
        std::vector<uint8_t> utf8;
        append_utf8(cp437_glyph(ch), utf8);
        for (uint8_t b : utf8) buffer[got++] = b;
    }
    return got;
}

void ConsoleServer::draw(const emu::Video& video) {
    if (consoles_.empty()) {
        // No one to show it to: the next console is sent a frame made anew.
        frame_known_ = false;
        return;
    }
    // The frame is encoded again only if the change count or the cursor differs from what the last
    // one was made from.
    if (!frame_known_ || video.cell_changes() != frame_changes_ || video.cursor_row() != frame_row_ ||
        video.cursor_col() != frame_col_ || video.cursor_hidden() != frame_hidden_) {
        frame_ = console_message('F', encode_frame(frame_of(video)));
        frame_known_ = true;
        frame_changes_ = video.cell_changes();
        frame_row_ = video.cursor_row();
        frame_col_ = video.cursor_col();
        frame_hidden_ = video.cursor_hidden();
        // Every console is marked, busy ones too, so that send_queued() knows to follow up once
        // their queues drain.
        for (auto& c : consoles_) c->stale = true;
    }
    for (auto& cp : consoles_) {
        Console& c = *cp;
        // A console still taking an earlier frame gets this one's successor
        // when it has: send_queued() sends the newest once its queue drains.
        if (c.stale && c.out_at == c.out.size()) {
            queue(c, frame_);
            c.stale = false;
            send_queued(c);
        }
    }
    drop_gone();
}

void ConsoleServer::set_node_state(const NodeState& state) {
    // An empty state_ means no state was set yet, so a first state equal to the defaults still
    // goes out. Without consoles the message is kept for those accepted later.
    if (!state_.empty() && state == state_sent_) return;
    state_sent_ = state;
    state_ = console_message('N', encode_node_state(state));
    for (auto& cp : consoles_) {
        Console& c = *cp;
        // Behind on its queue: the newest state follows when it drains.
        if (c.out_at != c.out.size()) {
            c.state_stale = true;
            continue;
        }
        queue(c, state_);
        send_queued(c);
    }
    drop_gone();
}

// A bell is not remembered: a console whose queue is full loses it, and one that attaches later
// does not hear of it.
void ConsoleServer::bell() {
    std::string m = console_message('B', "");
    for (auto& c : consoles_) {
        queue(*c, m);
        send_queued(*c);
    }
    drop_gone();
}

void ConsoleServer::end(const std::string& line) {
    if (listen_fd_ < 0) return;
    std::string m = console_message('M', line);
    for (auto& c : consoles_) {
        // Keeps send_queued() from putting a newer frame behind the last line.
        c->stale = false;
        c->out += m;  // past the limit if need be: the last line matters most
        send_queued(*c);
    }
    // One deadline covers all consoles together, so eight slow ones take no longer than one.
    int64_t until = monotonic_ms() + END_WAIT_MS;
    for (;;) {
        drop_gone();
        // Built anew each round, with only the consoles that still have bytes to take; an empty
        // list ends the wait early.
        std::vector<pollfd> fds;
        for (auto& c : consoles_)
            if (c->out_at < c->out.size()) fds.push_back({c->fd, POLLOUT, 0});
        int64_t left = until - monotonic_ms();
        if (fds.empty() || left <= 0) break;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (auto& c : consoles_) send_queued(*c);
    }
    close_all();
}

void ConsoleServer::drop_gone() {
    for (size_t i = 0; i < consoles_.size();) {
        if (consoles_[i]->gone) {
            ::close(consoles_[i]->fd);
            wait_handles_changed();
            consoles_.erase(consoles_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void ConsoleServer::close_all() {
    for (auto& c : consoles_) ::close(c->fd);
    consoles_.clear();
    if (listen_fd_ < 0) return;
    ::close(listen_fd_);
    listen_fd_ = -1;
    wait_handles_changed();
    // Only the socket made here: another door may have taken the name since.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace host

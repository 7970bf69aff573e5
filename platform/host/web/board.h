// The board as the web console sees it: one link to each node's console
// socket in the directory of consoles, and the browsers watching them.
//
// Each NodeLink is one more console client of its door. It reads all the
// time (the door's console server drops stale frames for a slow client
// anyway), keeps the newest screen, and hands it to the browsers watching
// that node; each browser keeps only the newest message of a kind that it
// has not yet taken (Browser::post), so a browser that never reads holds up
// nothing here and nothing in the door.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// A browser's queue has one place for each kind of message: a newer one of
// the kind takes the place of one not yet sent.
enum class Slot { Nodes, Screen, Bell, Log };

class Browser {
public:
    virtual ~Browser() = default;
    virtual void post(Slot slot, std::shared_ptr<const std::string> message) = 0;
    // The node whose screen this browser shows, or 0.
    int watching = 0;
};

class NodeLink;

class Board : public std::enable_shared_from_this<Board> {
public:
    // log: the call log's path (SUMBREL_LOG), or empty for none.
    Board(boost::asio::io_context& io, std::string dir, std::string log);
    ~Board();

    // The directory of consoles may hold only its owner's (the sysop's or
    // root's) sockets: false with a one-line reason otherwise.
    bool check_dir(std::string* error) const;
    // Looks for nodes now and twice a second from now on.
    void start();
    void stop();

    void join(const std::shared_ptr<Browser>& b);
    void leave(Browser* b);
    // The browser shows node `node` from now on (its newest screen at once).
    void watch(Browser& b, int node);
    // Key words for node `node`'s door, as browser_input (keys.h) made them.
    void keys(int node, const std::vector<uint16_t>& words);

    // Called by the links.
    void node_changed();
    void node_screen(const NodeLink& link, const std::shared_ptr<const std::string>& screen);
    void node_bell(const NodeLink& link);

    const std::string& dir() const { return dir_; }

    // Milliseconds between two looks at the directory.
    static constexpr int SCAN_MS = 500;
    // Seconds between two reads of the call log, and how much of it the page shows.
    static constexpr int LOG_SECONDS = 3;
    static constexpr size_t LOG_ROWS = 10;

private:
    void scan();
    void schedule_scan();
    void read_log();
    void send_nodes();
    NodeLink* node(int number);
    std::vector<std::shared_ptr<Browser>> browsers();

    boost::asio::io_context& io_;
    std::string dir_;
    boost::asio::steady_timer scan_timer_;
    boost::asio::steady_timer nodes_timer_;
    std::string log_;
    boost::asio::steady_timer log_timer_;
    std::shared_ptr<const std::string> log_message_;
    bool nodes_pending_ = false;
    bool countdown_ = false;
    bool stopped_ = false;
    std::map<std::string, std::shared_ptr<NodeLink>> links_;  // by socket name
    std::vector<std::weak_ptr<Browser>> browsers_;
};

}  // namespace web

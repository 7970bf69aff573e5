// `sumbrel log`: the call log as a table or as JSON lines.
#include "platform/host/sysop/call_log_tool.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/host/sysop/call_log.h"

namespace host {

namespace {

// Turns the words after "log" into a CallLogFilter, opens the log through CallLogReader and prints
// what comes back as a table or as one JSON object a line. run_log goes through its arguments
// before it opens the log, so a bad one ends with status 2 and nothing read. Text from the log
// reaches the terminal by one of two ways: shown() replaces control characters for the table, and
// dump() escapes them for JSON. The helpers share no state and work only on what they are passed.
constexpr const char* USAGE =
    "usage: sumbrel log [--missed] [--since DATE] [--node N] [--limit N] [--json] [PATH]\n"
    "  PATH defaults to SUMBREL_LOG; DATE is YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM]\n";
constexpr size_t DEFAULT_LIMIT = 20;

int usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "sumbrel log: %s\n", why.c_str());
    std::fputs(USAGE, stderr);
    return 2;
}

// Takes digits only, so a sign, a space or an empty word fails. The cap of nine characters keeps v
// at 999999999 or less, which fits even a 32-bit long, so the sum cannot overflow before it is
// compared with max. A number above max is still stored in *out, so callers may use *out only when
// the result is true.
bool parse_count(const std::string& s, long max, long* out) {
    if (s.empty() || s.size() > 9) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return v <= max;
}

// What the table shows of a text from outside: a control character of a
// file written by hand (the door writes none) must not reach the terminal.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s) {
        // The test needs the unsigned value: where char is signed, a UTF-8 byte such as 0xC3 would
        // be negative, count as below 0x20 and become '?'.
        auto b = static_cast<unsigned char>(c);
        out += b < 0x20 || b == 0x7F ? '?' : c;
    }
    return out;
}

std::string table_time(int64_t t) {
    std::string iso = iso_time(t);
    if (iso.size() < 19) return iso;  // no calendar date: iso_time's "?"
    // "2024-05-06T07:08:09+02:00" becomes "2024-05-06 07:08:09": the T and the offset go, and the
    // 19 characters left fill the STARTED column exactly.
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

// Hours appear only from 3600 seconds up: 3725 gives "1:02:05" and 65 gives "1:05".
std::string duration(int64_t seconds) {
    // An end earlier than its start is shown as 0:00 rather than with minus signs in both parts.
    if (seconds < 0) seconds = 0;
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return buf;
}

// The indent of -1 keeps the whole object on one line and newlines inside a text are escaped, so a
// reader may split the output at line ends.
std::string dump(const nlohmann::ordered_json& j) {
    // Texts from old or hand-written files that are not UTF-8 become U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json call_json(const LoggedCall& c) {
    // Made an array from the start, because a default JSON value is null and a call without pages
    // must give [] instead.
    nlohmann::ordered_json pages = nlohmann::ordered_json::array();
    for (const LoggedPage& p : c.pages)
        pages.push_back(
            {{"started", iso_time(p.started)},
             {"topic", p.topic},
             {"outcome", p.outcome},
             {"answered_after_s", p.answered_after >= 0 ? nlohmann::ordered_json(p.answered_after) : nullptr}});
    nlohmann::ordered_json chats = nlohmann::ordered_json::array();
    for (const LoggedChat& ch : c.chats)
        chats.push_back(
            {{"started", iso_time(ch.started)}, {"seconds", ch.seconds}, {"minutes_credited", ch.minutes_credited}});
    // What is not known is written as null, not as a number or text that could be taken for real:
    // the three end fields while the call has not ended, and an empty peer. For a page, a negative
    // answered_after gives null, while 0 stays a number.
    nlohmann::ordered_json j = {
        {"id", c.id},
        {"node", c.node},
        {"caller", c.caller},
        {"level", c.level},
        {"line", c.line},
        {"peer", c.peer.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.peer)},
        {"started", iso_time(c.started)},
        {"ended", c.ended ? nlohmann::ordered_json(iso_time(c.ended_at)) : nullptr},
        {"exit_code", c.ended ? nlohmann::ordered_json(c.exit_code) : nullptr},
        {"end_reason", c.ended ? nlohmann::ordered_json(c.end_reason) : nullptr},
        {"pages", pages},
        {"chats", chats},
    };
    return j;
}

void print_calls(const std::vector<LoggedCall>& calls) {
    // The widths must match those of the row format below. CALLER comes last and unpadded, so a
    // long name moves no other column.
    std::printf("%4s  %-19s  %7s  %5s  %-10s  %-12s  %4s  %-13s  %-12s  %s\n", "NODE", "STARTED", "LENGTH", "LEVEL",
                "LINE", "END", "EXIT", "PAGES", "CHATS", "CALLER");
    for (const LoggedCall& c : calls) {
        std::string length = c.ended ? duration(c.ended_at - c.started) : "-";
        std::string end = c.ended ? c.end_reason : "(running)";
        std::string exit_code = c.ended ? std::to_string(c.exit_code) : "-";
        // Whatever is not "answered" counts as missed, an aborted page too: three pages with one
        // answered print "3 (2 missed)".
        int missed = 0;
        for (const LoggedPage& p : c.pages) missed += p.outcome != "answered";
        std::string pages = std::to_string(c.pages.size());
        if (missed > 0) pages += " (" + std::to_string(missed) + " missed)";
        // Chats of 40 and 50 seconds print "2 (1:30)"; a call without chats prints a bare "0".
        int64_t chat_seconds = 0;
        for (const LoggedChat& ch : c.chats) chat_seconds += ch.seconds;
        std::string chats = std::to_string(c.chats.size());
        if (!c.chats.empty()) chats += " (" + duration(chat_seconds) + ")";
        std::printf("%4d  %-19s  %7s  %5d  %-10s  %-12s  %4s  %-13s  %-12s  %s\n", c.node,
                    table_time(c.started).c_str(), length.c_str(), c.level, shown(c.line).c_str(), shown(end).c_str(),
                    exit_code.c_str(), pages.c_str(), chats.c_str(), shown(c.caller).c_str());
    }
}

void print_missed(const std::vector<MissedPage>& pages) {
    std::printf("%4s  %-19s  %-10s  %-32s  %s\n", "NODE", "STARTED", "OUTCOME", "CALLER", "TOPIC");
    for (const MissedPage& p : pages)
        std::printf("%4d  %-19s  %-10s  %-32s  %s\n", p.node, table_time(p.started).c_str(), shown(p.outcome).c_str(),
                    shown(p.caller).c_str(), p.topic.empty() ? "-" : shown(p.topic).c_str());
}

}  // namespace

int run_log(const std::vector<std::string>& args) {
    bool missed = false, json = false, limit_given = false, since_given = false;
    CallLogFilter filter;
    filter.limit = DEFAULT_LIMIT;
    std::string path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool has_value = i + 1 < args.size();
        if (a == "--missed") {
            missed = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--since") {
            if (!has_value || !parse_date(args[i + 1], &filter.since))
                return usage(has_value ? "not a date: " + args[i + 1] : "--since needs a date");
            since_given = true;
            ++i;
        } else if (a == "--node") {
            long n = 0;
            // The next word is taken as the value whatever it looks like, so "--node --json" fails
            // with "not a node number: --json". The range left is 1 to 65535, which fits the int
            // below.
            if (!has_value || !parse_count(args[i + 1], 65535, &n) || n == 0)
                return usage(has_value ? "not a node number: " + args[i + 1] : "--node needs a number");
            filter.node = static_cast<int>(n);
            ++i;
        } else if (a == "--limit") {
            long n = 0;
            if (!has_value || !parse_count(args[i + 1], 100000000, &n))
                return usage(has_value ? "not a count: " + args[i + 1] : "--limit needs a count");
            filter.limit = static_cast<size_t>(n);
            // Kept apart from the value, since the options come in any order and --since lifts
            // only the default limit, once all words are read: "--limit 5 --since D" still shows
            // five.
            limit_given = true;
            ++i;
        } else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (path.empty()) {
            // An empty word leaves path empty, so SUMBREL_LOG is still used.
            path = a;
        } else {
            return usage("one log at a time");
        }
    }
    // Asked for "since", a sysop means all of it.
    if (since_given && !limit_given) filter.limit = 0;
    if (path.empty()) {
        const char* env = std::getenv("SUMBREL_LOG");
        if (env == nullptr || *env == '\0') return usage("no PATH given and SUMBREL_LOG is not set");
        path = env;
    }
    std::string error;
    std::unique_ptr<CallLogReader> reader = CallLogReader::open(path, &error);
    if (!reader) {
        std::fprintf(stderr, "sumbrel log: %s\n", error.c_str());
        return 1;
    }
    if (missed) {
        std::vector<MissedPage> pages;
        // The list is complete before the first row is printed, so a failed read leaves stdout
        // empty.
        if (!reader->missed_pages(filter, &pages, &error)) {
            std::fprintf(stderr, "sumbrel log: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        if (!json) {
            print_missed(pages);
        } else {
            for (const MissedPage& p : pages)
                std::printf("%s\n", dump({{"node", p.node},
                                          {"caller", p.caller},
                                          {"started", iso_time(p.started)},
                                          {"topic", p.topic},
                                          {"outcome", p.outcome}})
                                        .c_str());
        }
        // Output may still sit in stdio's buffer here; a write that fails at this flush, on a full
        // disk for example, gives status 1 instead of 0.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::vector<LoggedCall> calls;
    if (!reader->latest_calls(filter, &calls, &error)) {
        std::fprintf(stderr, "sumbrel log: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    if (!json) {
        print_calls(calls);
    } else {
        for (const LoggedCall& c : calls) std::printf("%s\n", dump(call_json(c)).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace host

// `sumbrel log [PATH]`: the call log (call_log.h) for the sysop to read.
//
//   sumbrel log [--missed] [--since DATE] [--node N] [--limit N] [--json] [PATH]
//
// PATH defaults to SUMBREL_LOG. Without --missed: the latest calls, one a
// row (a table), oldest first; with --missed: the pages nobody answered.
// --since DATE (YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM], local time without an
// offset) keeps what started then or later, --node N one node's. --limit N
// shows the latest N (0: all); the default is 20, and all with --since.
// --json writes one JSON object a line instead of the table: a call with
// node, caller, level, line, peer, started, ended, exit_code, end_reason,
// pages and chats; a missed page with node, caller, started, topic and
// outcome. Times in JSON are ISO 8601 with the local offset; ended,
// exit_code and end_reason are null for a call still running (or whose
// door was killed).
//
// Exit status: 0 shown, 1 the log cannot be read, 2 a bad argument.
#pragma once

#include <string>
#include <vector>

namespace host {

// `args` are the words after "log".
int run_log(const std::vector<std::string>& args);

}  // namespace host

// The call log's library (sumbrel-call-log.so): call_log.cpp and
// call_log_tool.cpp with SQLite, which a program loads with dlopen when it
// first has a log to write or read. A door without SUMBREL_LOG so maps no
// SQLite at all. The library names one function, sumbrel_call_log_library,
// which gives this table; both sides are built together, and a table of
// another version is refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/sysop/call_log.h"

namespace host {

// Changes with any change of the table or of the interfaces it hands out.
constexpr int CALL_LOG_LIBRARY_VERSION = 1;
// The library's file name, found as companions.h says.
constexpr const char* CALL_LOG_LIBRARY_NAME = "sumbrel-call-log.so";

struct CallLogLibrary {
    int version;
    // CallLog::open, CallLogReader::open and `sumbrel log` (call_log_tool.h).
    std::unique_ptr<CallLogWriter> (*open_writer)(const std::string& path, CallLog::Report report, std::string* error);
    std::unique_ptr<CallLogSource> (*open_reader)(const std::string& path, std::string* error);
    int (*run_log)(const std::vector<std::string>& args);
};

// The library, loaded at the first call and kept; nothing, with *error,
// when it is not found or not of this version.
const CallLogLibrary* call_log_library(std::string* error);

// The same three through the library; a library that cannot be loaded is
// the error of the open, and status 1 of `sumbrel log`.
std::unique_ptr<CallLogWriter> open_call_log_writer(const std::string& path, CallLog::Report report,
                                                    std::string* error);
std::unique_ptr<CallLogSource> open_call_log_reader(const std::string& path, std::string* error);
int call_log_tool(const std::vector<std::string>& args);

}  // namespace host

extern "C" const host::CallLogLibrary* sumbrel_call_log_library();

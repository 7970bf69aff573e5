// The call log library's one exported name (call_log_library.h).
#include "platform/host/sysop/call_log.h"
#include "platform/host/sysop/call_log_library.h"
#include "platform/host/sysop/call_log_tool.h"

namespace {

// Adapts the two static open functions to the table's function types, which return interface
// pointers, and hands the table out through a single C function.
std::unique_ptr<host::CallLogWriter> open_writer(const std::string& path, host::CallLog::Report report,
                                                 std::string* error) {
    return host::CallLog::open(path, std::move(report), error);
}

std::unique_ptr<host::CallLogSource> open_reader(const std::string& path, std::string* error) {
    return host::CallLogReader::open(path, error);
}

const host::CallLogLibrary TABLE = {host::CALL_LOG_LIBRARY_VERSION, open_writer, open_reader, host::run_log};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it by its plain string.
extern "C" __attribute__((visibility("default"))) const host::CallLogLibrary* sumbrel_call_log_library() {
    return &TABLE;
}

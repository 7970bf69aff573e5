// Loading the call log's library (call_log_library.h).
#include "platform/host/sysop/call_log_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "platform/host/sysop/companions.h"

namespace host {

// Loads the library at most once per process and forwards the three entry points to its table.
// Each wrapper first gets the table from here; the candidate paths are tried in order, and either
// the table or the failure text is kept in statics. A failed load is therefore not retried: later
// callers get the same error.
const CallLogLibrary* call_log_library(std::string* error) {
    static std::once_flag once;
    static const CallLogLibrary* library = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        std::string tried;
        for (const std::string& path : companion_library_paths(CALL_LOG_LIBRARY_NAME)) {
            // RTLD_LOCAL: SQLite's names stay the library's own. Never
            // closed: the writer's thread runs its code to the door's end.
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                // Gathers one reason per path, so two failed paths read "first; second" in the
                // final message.
                tried += std::string(tried.empty() ? "" : "; ") + ::dlerror();
                continue;
            }
            auto entry = reinterpret_cast<const CallLogLibrary* (*)()>(::dlsym(handle, "sumbrel_call_log_library"));
            const CallLogLibrary* table = entry != nullptr ? entry() : nullptr;
            // version is the table's first field, so it is checked before any function pointer is
            // used.
            if (table == nullptr || table->version != CALL_LOG_LIBRARY_VERSION) {
                // A file that loads but does not match ends the search: later paths are not tried,
                // and library stays null.
                failure = path + " is not this sumbrel's call log library";
                return;
            }
            library = table;
            return;
        }
        failure = std::string("cannot load the call log's library ") + CALL_LOG_LIBRARY_NAME +
                  (tried.empty() ? std::string() : ": " + tried);
    });
    // *error is written only on failure, so a caller must test the returned pointer, not the text.
    if (library == nullptr) *error = failure;
    return library;
}

std::unique_ptr<CallLogWriter> open_call_log_writer(const std::string& path, CallLog::Report report,
                                                    std::string* error) {
    const CallLogLibrary* l = call_log_library(error);
    return l != nullptr ? l->open_writer(path, std::move(report), error) : nullptr;
}

std::unique_ptr<CallLogSource> open_call_log_reader(const std::string& path, std::string* error) {
    const CallLogLibrary* l = call_log_library(error);
    return l != nullptr ? l->open_reader(path, error) : nullptr;
}

int call_log_tool(const std::vector<std::string>& args) {
    std::string error;
    const CallLogLibrary* l = call_log_library(&error);
    if (l == nullptr) {
        std::fprintf(stderr, "sumbrel log: %s\n", error.c_str());
        return 1;
    }
    return l->run_log(args);
}

}  // namespace host

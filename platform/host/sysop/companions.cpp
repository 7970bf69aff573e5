// The programs and libraries installed with sumbrel (companions.h).
#include "platform/host/sysop/companions.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace host {

// Finds the running program's folder and, from it, runs a companion program or lists the places
// for a companion library. An empty folder means unknown: exec_companion then goes straight to the
// PATH search, and companion_library_paths returns an empty list. Nothing is cached, so each call
// reads the link again.
std::string program_folder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

void exec_companion(const std::string& name, const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> words = {name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and stay
    // unchanged until the exec calls.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string folder = program_folder();
    if (!folder.empty()) {
        std::string beside = folder + "/" + name;
        if (::access(beside.c_str(), X_OK) == 0) {
            ::execv(beside.c_str(), argv.data());
            *error = "cannot run " + beside + ": " + std::strerror(errno);
            // A companion found here that fails to start ends the search, so its error is reported
            // and PATH is not tried.
            return;
        }
    }
    ::execvp(name.c_str(), argv.data());
    *error = "cannot run " + name + " (looked beside this program and on PATH): " + std::strerror(errno);
}

std::vector<std::string> companion_library_paths(const std::string& name) {
    std::vector<std::string> paths;
    std::string folder = program_folder();
    if (folder.empty()) return paths;
    paths.push_back(folder + "/" + name);
    // The package's folder, as the build was told to install it
    // (SUMBREL_LIBRARY_FROM_BIN: relative to the programs' folder).
    paths.push_back(folder + "/" SUMBREL_LIBRARY_FROM_BIN "/" + name);
    return paths;
}

}  // namespace host

// The page hook's process on Windows (see hook_process.h and
// win32/hook_supervisor.h).
//
// The door starts a copy of its own program as the hook's supervisor, with
// no handle of the door's and no console. The supervisor puts
// `cmd.exe /d /c COMMAND`, in a console of its own that has no window (so
// the hook's output reaches neither the caller nor the sysop's screen), in
// a job object that kills
// whatever is in it when the job closes, waits for it up to the limit, and
// then ends the whole job: the limit holds whether the door still runs or
// not, as coreutils' timeout makes it hold on POSIX. The command and the
// limit reach the supervisor in its environment, never on a command line;
// the hook's facts are in the environment only, as ever.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/hook_process.h"
#include "platform/host/win32/error_text.h"
#include "platform/host/win32/hook_supervisor.h"

namespace host {

namespace {

using win32::error_text;

constexpr wchar_t COMMAND_VARIABLE[] = L"SUMBREL_HOOK_COMMAND";
constexpr wchar_t LIMIT_VARIABLE[] = L"SUMBREL_HOOK_LIMIT_MS";
// The supervisor's exit status when it ended the hook at its limit: a code
// of the application's own (bit 29), with 9 as SIGKILL's number on POSIX.
constexpr DWORD STOPPED_AT_LIMIT = 0x20000009;
// cmd.exe's status for a command it does not know.
constexpr int CMD_NOT_FOUND = 9009;

std::wstring widen(const std::string& s) {
    if (s.empty()) return L"";
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// A Unicode environment block: the strings in order of their names (as
// Windows keeps them), each ended by a NUL, and one more NUL at the end.
std::wstring environment_block(const std::vector<std::string>& environment) {
    std::vector<std::wstring> entries;
    for (const std::string& e : environment) entries.push_back(widen(e));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

std::wstring own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

HookId start_hook(const std::string& command, const std::vector<std::string>& environment, int64_t limit_ns,
                  bool* outlives_door, std::string* why) {
    std::vector<std::string> env = environment;
    env.push_back("SUMBREL_HOOK_COMMAND=" + command);
    env.push_back("SUMBREL_HOOK_LIMIT_MS=" + std::to_string(limit_ns > 0 ? limit_ns / 1000000 : 0));
    std::wstring block = environment_block(env);
    std::wstring program = own_program();
    std::wstring line = L"\"" + program + L"\" " + HOOK_SUPERVISOR_ARGUMENT;
    // No console and no standard handles: nothing of the door's, not even
    // the standard output a board may be waiting on to close.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, block.data(),
                          nullptr, &si, &pi)) {
        *why = "the hook's supervisor: " + error_text(::GetLastError());
        return -1;
    }
    ::CloseHandle(pi.hThread);
    *outlives_door = limit_ns > 0;
    return reinterpret_cast<HookId>(pi.hProcess);
}

HookState hook_state(HookId id) {
    HANDLE h = reinterpret_cast<HANDLE>(id);
    HookState s;
    DWORD r = ::WaitForSingleObject(h, 0);
    if (r == WAIT_TIMEOUT) return s;
    DWORD code = 0;
    if (r != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code)) {
        s.how = HookState::How::Gone;
    } else if (code == STOPPED_AT_LIMIT) {
        s.how = HookState::How::Killed;
        s.code = 9;
    } else {
        s.how = HookState::How::Exited;
        s.code = static_cast<int>(code);
    }
    ::CloseHandle(h);
    return s;
}

void stop_hook(HookId id) {
    // The supervisor's end closes the job, which ends the hook with it.
    ::TerminateProcess(reinterpret_cast<HANDLE>(id), STOPPED_AT_LIMIT);
}

const char* hook_exit_note(int code) { return code == CMD_NOT_FOUND ? " (command not found)" : ""; }

int run_hook_supervisor() {
    auto take = [](const wchar_t* name) {
        std::wstring value(32768, L'\0');
        DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        value.resize(n < value.size() ? n : 0);
        ::SetEnvironmentVariableW(name, nullptr);
        return value;
    };
    std::wstring command = take(COMMAND_VARIABLE);
    std::wstring limit_text = take(LIMIT_VARIABLE);
    if (command.empty()) return 2;
    DWORD limit = limit_text.empty() ? INFINITE : static_cast<DWORD>(std::wcstoul(limit_text.c_str(), nullptr, 10));
    if (limit == 0) limit = INFINITE;

    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return 1;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);

    // cmd.exe from the system's folder, whatever PATH says.
    std::wstring cmd(MAX_PATH, L'\0');
    UINT n = ::GetSystemDirectoryW(cmd.data(), MAX_PATH);
    cmd.resize(n);
    cmd += L"\\cmd.exe";
    std::wstring line = L"cmd.exe /d /c " + command;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A console of its own that has no window: the hook's output reaches
    // neither the caller nor the sysop's screen.
    if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 1;
    ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    DWORD r = ::WaitForSingleObject(pi.hProcess, limit);
    DWORD code = 1;
    if (r == WAIT_TIMEOUT) {
        ::TerminateJobObject(job, 1);
        code = STOPPED_AT_LIMIT;
    } else {
        ::GetExitCodeProcess(pi.hProcess, &code);
    }
    ::CloseHandle(pi.hProcess);
    // What the hook left running ends with the job.
    ::CloseHandle(job);
    return static_cast<int>(code);
}

}  // namespace host

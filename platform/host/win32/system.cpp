// Waiting, the clock and the local time on Windows (see system.h). Every
// handle waited on is a waitable object: an event a line sets for its
// socket or port (line_win32.cpp), the console's input, a process.
#include "platform/host/system.h"

#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/host/host_wiring.h"
#include "platform/host/win32/error_text.h"

namespace host {

int wait_for(Waitable* items, size_t count, int64_t timeout_ns) {
    // Kept between calls, so a door's sleep at every tick allocates nothing.
    static thread_local std::vector<HANDLE> handles;
    static thread_local std::vector<size_t> owners;
    handles.clear();
    owners.clear();
    for (size_t i = 0; i < count; ++i) {
        items[i].ready = 0;
        if (items[i].handle < 0 || items[i].want == 0) continue;
        handles.push_back(reinterpret_cast<HANDLE>(items[i].handle));
        owners.push_back(i);
    }
    // Rounded up: a wait that ended just before its deadline would come
    // straight back for less than a millisecond, again and again.
    DWORD ms = INFINITE;
    if (timeout_ns >= 0) {
        int64_t up = (timeout_ns + 999999) / 1000000;
        ms = up >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(up);
    }
    if (handles.empty()) {
        ::Sleep(ms);
        return 0;
    }
    // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS (64); a
    // door waits on a handful.
    DWORD n = static_cast<DWORD>(handles.size() < MAXIMUM_WAIT_OBJECTS ? handles.size() : MAXIMUM_WAIT_OBJECTS);
    DWORD r = ::WaitForMultipleObjects(n, handles.data(), FALSE, ms);
    if (r == WAIT_TIMEOUT) return 0;
    if (r >= WAIT_OBJECT_0 + n) return -1;
    // An object says only that something happened: what it was is for the
    // line's or the console's next look to find out.
    int ready = 0;
    for (DWORD i = r - WAIT_OBJECT_0; i < n; ++i) {
        if (i != r - WAIT_OBJECT_0 && ::WaitForSingleObject(handles[i], 0) != WAIT_OBJECT_0) continue;
        Waitable& w = items[owners[i]];
        w.ready = w.want;
        ++ready;
    }
    return ready;
}

// Each wait hands the system its handles afresh: nothing is kept to forget.
void wait_handles_changed() {}

int64_t monotonic_ns() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    int64_t ticks = c.QuadPart;
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return ticks / frequency * 1000000000LL + ticks % frequency * 1000000000LL / frequency;
}

void append_byte(int file, uint8_t byte) { ::_write(file, &byte, 1); }

std::string win32::error_text(uint32_t code) {
    char* text = nullptr;
    DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

LocalTime local_time_now() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return {t.wHour, t.wMinute, t.wSecond, t.wYear, t.wMonth, t.wDay};
}

}  // namespace host

// test_board.exe DROP DOOR [ARG...]: what a Windows board does with a door,
// for the tests (board32.py). It listens on loopback, says "port N" on its
// standard output, accepts one telnet caller, writes DROP\DOOR32.SYS (comm
// type 2 and the accepted socket's handle), starts DOOR with its arguments
// and the socket inherited, and waits for it. Then it keeps the call: it
// writes "Back at the board: the door exited with N." to the caller, says
// "door exit N" on its standard output, and only then closes the socket.
// BOARD_MINUTES sets the caller's minutes left (default 60). BOARD_REPORT
// names a file for those reports instead of the standard output (which the
// door shares when it is the sysop's console).
//
// With BOARD_COM=COMn the call is on that COM port instead: the board opens
// it (inheritable, not overlapped, as boards open their ports) and writes
// comm type 1 and the port's handle; it says "port COMn" and writes its
// line after the door to the port.
//
// test_board.exe --sleep SECONDS only sleeps: a page hook that hangs.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

FILE* report = stdout;

int fail(const char* what) {
    std::fprintf(report, "board failed: %s (%lu)\n", what, static_cast<unsigned long>(::GetLastError()));
    return 1;
}

// One command-line argument as CreateProcess's parser reads it back.
std::string quoted(const std::string& arg) {
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') slashes = slashes * 2 + 1;
        out.append(slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--sleep") {
        ::Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (argc < 3) {
        std::printf("usage: test_board DROP DOOR [ARG...]\n");
        return 2;
    }
    if (const char* path = std::getenv("BOARD_REPORT")) report = std::fopen(path, "wb");
    if (report == nullptr) return 1;
    std::setvbuf(report, nullptr, _IONBF, 0);
    const char* com = std::getenv("BOARD_COM");
    SOCKET call = INVALID_SOCKET;
    HANDLE port = INVALID_HANDLE_VALUE;
    unsigned long long handle = 0;
    if (com != nullptr) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        std::string device = std::string("\\\\.\\") + com;
        port = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) return fail("opening the COM port");
        std::fprintf(report, "port %s\n", com);
        handle = reinterpret_cast<uintptr_t>(port);
    } else {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("WSAStartup");
        SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 1) != 0)
            return fail("listen");
        int len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        std::fprintf(report, "port %d\n", ntohs(a.sin_port));
        call = ::accept(listener, nullptr, nullptr);
        if (call == INVALID_SOCKET) return fail("accept");
        ::closesocket(listener);
        ::SetHandleInformation(reinterpret_cast<HANDLE>(call), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        handle = static_cast<unsigned long long>(call);
    }

    const char* minutes = std::getenv("BOARD_MINUTES");
    std::string drop = argv[1];
    std::string path = drop + "\\DOOR32.SYS";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return fail("DOOR32.SYS");
    std::fprintf(f,
                 "%d\r\n%llu\r\n38400\r\nTest Board 1.0\r\n17\r\nJohn Q Public\r\nNightOwl\r\n123\r\n%s\r\n1\r\n5\r\n",
                 com != nullptr ? 1 : 2, handle, minutes != nullptr ? minutes : "60");
    std::fclose(f);

    std::string line = quoted(argv[2]);
    for (int i = 3; i < argc; ++i) line += " " + quoted(argv[i]);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return fail("starting the door");
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);

    std::string back = "Back at the board: the door exited with " + std::to_string(code) + ".\r\n";
    std::fprintf(report, "\ndoor exit %lu\n", static_cast<unsigned long>(code));
    if (com != nullptr) {
        DWORD put = 0;
        if (!::WriteFile(port, back.data(), static_cast<DWORD>(back.size()), &put, nullptr) || put != back.size())
            std::fprintf(report, "board could not write to its caller (%lu)\n", ::GetLastError());
        ::CloseHandle(port);
        return 0;
    }
    int sent = ::send(call, back.data(), static_cast<int>(back.size()), 0);
    if (sent != static_cast<int>(back.size()))
        std::fprintf(report, "board could not write to its caller (%d)\n", ::WSAGetLastError());
    ::shutdown(call, SD_SEND);
    ::closesocket(call);
    return 0;
}

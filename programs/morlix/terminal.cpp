#include "programs/morlix/terminal.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace morlixcli {

#ifdef _WIN32

namespace {

// Read by the Ctrl-C handler, which runs in a thread of its own: a fixed
// buffer, and its length published last.
char clearText[512];
std::atomic<std::size_t> clearLength{0};
bool erasesLines = false;

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // closing and logging off: the system's own way out
    }
    const std::size_t length = clearLength.load();
    if (length > 0) {
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), clearText, static_cast<DWORD>(length),
                    &written, nullptr);
    }
    // At once and without the C library's clean-up, which another thread may
    // be in the middle of: as a signal ends a POSIX program.
    ::TerminateProcess(::GetCurrentProcess(), 130);
    return TRUE;
}

}  // namespace

void PrepareStandardStreams() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // A console's standard output is unbuffered, and a console that gets a
    // UTF-8 character a byte at a time shows three unknown characters.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    // The scan's tree is drawn in UTF-8 box characters.
    ::SetConsoleOutputCP(CP_UTF8);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    erasesLines = ::GetConsoleMode(err, &mode) &&
                  ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                   ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

// A console, not _isatty, which also says yes for the NUL device.
bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return static_cast<std::size_t>(columns);
        }
    }
    return 80;
}

bool TerminalErasesLines() { return erasesLines; }

void ClearOnInterrupt(const std::string& text) {
    clearLength.store(0);
    const std::size_t length = std::min(text.size(), sizeof clearText);
    std::memcpy(clearText, text.data(), length);
    clearLength.store(length);
}

#else

void PrepareStandardStreams() {}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t TerminalColumns() {
    winsize window{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
        return window.ws_col;
    }
    return 80;
}

bool TerminalErasesLines() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") != 0;
}

// SIGINT keeps its default action, which ends the program before it could
// write anything.
void ClearOnInterrupt(const std::string&) {}

#endif

}  // namespace morlixcli

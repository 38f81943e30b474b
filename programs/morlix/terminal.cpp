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
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#endif

namespace morlix::cli {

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

namespace {

// Read by the signal handler: a fixed buffer, and its length published last.
char clearText[512];
volatile std::sig_atomic_t clearLength = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(kEndingSignals)];
bool handling = false;

// Erases the line, then ends the program by the signal's own default action,
// so that the shell sees it ended by SIGINT (status 130) as before.
void OnEndingSignal(int signal) {
    const auto length = static_cast<std::size_t>(clearLength);
    if (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, clearText, length);
        (void)written;  // nothing else to do on the way out
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void ClearOnInterrupt(const std::string& text) {
    clearLength = 0;
    const std::size_t length = std::min(text.size(), sizeof clearText);
    std::memcpy(clearText, text.data(), length);
    clearLength = static_cast<std::sig_atomic_t>(length);
    // The handlers are in place only while there is a line to clear; without
    // one, a signal keeps its default action and ends the program at once.
    if (length > 0 && !handling) {
        struct sigaction action {};
        action.sa_handler = OnEndingSignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &action, &previous[i]);
        }
        handling = true;
    } else if (length == 0 && handling) {
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &previous[i], nullptr);
        }
        handling = false;
    }
}

#endif

}  // namespace morlix::cli

// The scan's progress bar: its line at every width, its redraws as the
// terminal's width changes, and the line gone on every way out.
#include "programs/morlix/progress_bar.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "programs/morlix/terminal.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace morlix::cli::test {
namespace {

bool HasDigit(const std::string& text) {
    return text.find_first_of("0123456789") != std::string::npos;
}

// At any width the line fits one column short of it, and the count is
// either whole or not shown: never "1147/6" for 1147 of 65280.
TEST(ProgressLine, ShortensTheBarBeforeTheFiguresAndNeverCutsANumber) {
    const morlix::tree::ScanProgress progress{1147, 65280, 3};
    for (std::size_t columns = 0; columns <= 120; ++columns) {
        const std::string line = ProgressLine(progress, 12, columns);
        EXPECT_LE(line.size(), columns > 0 ? columns - 1 : 0) << columns;
        if (HasDigit(line)) {
            EXPECT_NE(line.find("1147/65280"), std::string::npos) << columns << ": " << line;
        }
    }
    EXPECT_EQ(ProgressLine(progress, 12, 80),
              "[..............................] 1147/65280 asked, 3 found, 12 s left");
    // The bar gives way first, then the words; the line fills the width.
    EXPECT_EQ(ProgressLine(progress, 12, 50), "[..........] 1147/65280 asked, 3 found, 12 s left");
    EXPECT_EQ(ProgressLine(progress, 12, 40), "[.................] 1147/65280, 3 found");
    EXPECT_EQ(ProgressLine(progress, 12, 20), "[......] 1147/65280");
    EXPECT_EQ(ProgressLine(progress, 12, 12), "1147/65280");
    EXPECT_EQ(ProgressLine(progress, 12, 9), "[......]");
    EXPECT_EQ(ProgressLine(progress, 12, 3), "");
    EXPECT_EQ(ProgressLine({65280, 65280, 3}, 0, 40), "[################] 65280/65280, 3 found");
}

// Each redraw fits the width the terminal has then, and the bar is erased
// when it goes, also when the scan ends by an exception.
TEST(ProgressBar, FollowsTheWidthAndClearsOnEveryWayOut) {
    std::ostringstream err;
    std::size_t columns = 80;
    {
        ProgressBar bar(
            err, [&] { return columns; }, true);
        bar.Update({1, 100, 0});
        EXPECT_NE(err.str().find(" 1/100 asked, 0 found"), std::string::npos) << err.str();
        columns = 30;
        err.str("");
        bar.Update({100, 100, 1});  // done: drawn whatever the time since the last
        const std::string line = err.str();
        ASSERT_EQ(line.substr(0, 1), "\r");
        ASSERT_EQ(line.substr(line.size() - 3), "\x1b[K");
        EXPECT_LE(line.size() - 4, 29u) << line;
        err.str("");
    }
    EXPECT_EQ(err.str(), "\r\x1b[K");  // gone with the bar

    // A dumb terminal: blanks over what was drawn, never past the width now.
    std::ostringstream dumb;
    columns = 80;
    {
        ProgressBar bar(
            dumb, [&] { return columns; }, false);
        bar.Update({1, 100, 0});
        const std::size_t drawn = dumb.str().size() - 1;
        columns = 20;
        dumb.str("");
        bar.Clear();
        EXPECT_EQ(dumb.str(), "\r" + std::string(std::min<std::size_t>(drawn, 19), ' ') + "\r");
        dumb.str("");
    }
    EXPECT_EQ(dumb.str(), "") << "cleared once, not again";
}

#ifndef _WIN32
// What a signal that ends the program writes to standard error, run in a
// child process that the signal ends.
std::string WrittenWhenSignalled(int signal, const std::string& clear, int& status) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ClearOnInterrupt("\r[#####.....] 5/10");
        ClearOnInterrupt(clear);
        std::raise(signal);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[64];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, &status, 0);
    return text;
}

// Ctrl-C (or a kill) during a scan erases the bar, then ends the program by
// the signal as before, so that the shell reports status 130.
TEST(ClearOnInterrupt, ASignalErasesTheLineAndStillEndsTheProgram) {
    for (int signal : {SIGINT, SIGTERM}) {
        int status = 0;
        EXPECT_EQ(WrittenWhenSignalled(signal, "\r\x1b[K", status), "\r\x1b[K") << signal;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Nothing to clear: nothing written, and the signal's own action.
        EXPECT_EQ(WrittenWhenSignalled(signal, "", status), "") << signal;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
}
#endif

}  // namespace
}  // namespace morlix::cli::test

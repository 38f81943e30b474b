// The scan's progress bar on a terminal's standard error: redrawn in place
// at most ten times a second, fitted to the terminal's width at every
// redraw, and gone from the screen on every way out, Ctrl-C included.
#ifndef PROGRAMS_MORLIX_PROGRESS_BAR_H
#define PROGRAMS_MORLIX_PROGRESS_BAR_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "morlix/tree/scan.h"

namespace morlix::cli {

/// The bar's line for `columns` columns: "[####....] 1147/65280 asked, 3
/// found, 12 s left". The bar shrinks first, then the words go ("1147/65280,
/// 3 found", then "1147/65280"), and then the bar; a number is never cut.
/// Never longer than `columns` - 1, so that it never wraps (a wrapped line
/// cannot be redrawn with \r).
std::string ProgressLine(const morlix::tree::ScanProgress& progress, long secondsLeft,
                         std::size_t columns);

/// The bar itself. Draws on `err` through `columns`, which says the
/// terminal's width now; `erases` whether the terminal knows ESC [ K (a dumb
/// one gets blanks instead).
class ProgressBar {
  public:
    ProgressBar(std::ostream& err, std::function<std::size_t()> columns, bool erases);
    /// Clears the bar if still drawn: a failure or an exception ends the
    /// scan without leaving it on the screen.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    /// Redraws for `progress`, unless the last redraw was less than 0.1 s
    /// ago and the scan is not done.
    void Update(const morlix::tree::ScanProgress& progress);
    /// Removes the bar and leaves the cursor at the start of its line.
    void Clear();

  private:
    void Draw(const std::string& line, std::size_t columns);
    std::string ClearText(std::size_t columns) const;

    std::ostream& err_;
    std::function<std::size_t()> columns_;
    bool erases_;
    bool drawn_ = false;
    std::size_t drawnWidth_ = 0;
    std::chrono::steady_clock::time_point started_;
    double lastDraw_ = -1;
};

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_PROGRESS_BAR_H

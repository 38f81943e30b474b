// The progress bar of a scan or a renumbering on a terminal's standard
// error: redrawn in place at most ten times a second, fitted to the
// terminal's width at every redraw, and gone from the screen on every way
// out, Ctrl-C included.
#ifndef PROGRAMS_MORLIX_PROGRESS_BAR_H
#define PROGRAMS_MORLIX_PROGRESS_BAR_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "morlix/tree/scan.h"

namespace morlix::cli {

/// What the bar shows: `done` of `total`, and a count found on the way,
/// in the words of the work (a scan's, unless told otherwise).
struct ProgressFigures {
    ProgressFigures(std::size_t done_, std::size_t total_, std::size_t found_,
                    const char* doneWord_ = "asked", const char* foundWord_ = "found")
        : done(done_), total(total_), found(found_), doneWord(doneWord_), foundWord(foundWord_) {}
    /// A scan's.
    ProgressFigures(const morlix::tree::ScanProgress& scan)
        : ProgressFigures(scan.done, scan.total, scan.found) {}

    std::size_t done;       ///< settled so far
    std::size_t total;      ///< all there are
    std::size_t found;      ///< what came of them so far
    const char* doneWord;   ///< "1147/65280 asked"
    const char* foundWord;  ///< "3 found"
};

/// The bar's line for `columns` columns: "[####....] 1147/65280 asked, 3
/// found, 12 s left". The bar shrinks first, then the words go ("1147/65280,
/// 3 found", then "1147/65280"), and then the bar; a number is never cut.
/// Never longer than `columns` - 1, so that it never wraps (a wrapped line
/// cannot be redrawn with \r).
std::string ProgressLine(const ProgressFigures& progress, long secondsLeft, std::size_t columns);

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
    /// ago and the work is not done.
    void Update(const ProgressFigures& progress);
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

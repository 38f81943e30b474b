#include "programs/morlix/progress_bar.h"

#include <algorithm>
#include <cmath>

#include "programs/morlix/terminal.h"

namespace morlix::cli {

std::string ProgressLine(const morlix::tree::ScanProgress& progress, long secondsLeft,
                         std::size_t columns) {
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    const std::string count = std::to_string(progress.done) + "/" + std::to_string(progress.total);
    const std::string found = std::to_string(progress.found) + " found";
    const std::string figures[] = {
        count + " asked, " + found + ", " + std::to_string(secondsLeft) + " s left",
        count + ", " + found,
        count,
    };
    constexpr std::size_t kWidest = 30;
    constexpr std::size_t kNarrowest = 5;
    const auto bar = [&](std::size_t inside) {
        const std::size_t filled =
            progress.total == 0 ? inside : inside * progress.done / progress.total;
        return "[" + std::string(filled, '#') + std::string(inside - filled, '.') + "]";
    };
    for (const std::string& text : figures) {
        // "[" bar "] " text
        if (width >= text.size() + 3 + kNarrowest) {
            return bar(std::min(kWidest, width - text.size() - 3)) + " " + text;
        }
    }
    for (const std::string& text : figures) {
        if (width >= text.size()) {
            return text;
        }
    }
    return width >= 2 + kNarrowest ? bar(std::min(kWidest, width - 2)) : std::string();
}

ProgressBar::ProgressBar(std::ostream& err, std::function<std::size_t()> columns, bool erases)
    : err_(err),
      columns_(std::move(columns)),
      erases_(erases),
      started_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    if (drawn_) {
        Clear();
    }
}

std::string ProgressBar::ClearText(std::size_t columns) const {
    if (erases_) {
        return "\r\x1b[K";
    }
    // Blanks over what was drawn, as wide as it was and no wider than now.
    const std::size_t blanks = std::min(drawnWidth_, columns > 1 ? columns - 1 : 0);
    return "\r" + std::string(blanks, ' ') + "\r";
}

void ProgressBar::Draw(const std::string& line, std::size_t columns) {
    std::string text = "\r" + line;
    if (erases_) {
        text += "\x1b[K";
    } else {
        // Blanks over the rest of the line drawn before, within the width now.
        const std::size_t cover = std::min(drawnWidth_, columns > 1 ? columns - 1 : 0);
        if (cover > line.size()) {
            text += std::string(cover - line.size(), ' ');
        }
    }
    drawn_ = true;
    drawnWidth_ = line.size();
    err_ << text << std::flush;
    // What Ctrl-C writes to take this line away again.
    ClearOnInterrupt(ClearText(columns));
}

void ProgressBar::Update(const morlix::tree::ScanProgress& progress) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Ten redraws a second are plenty for the eye and cheap for a slow
    // terminal.
    if (lastDraw_ >= 0 && elapsed - lastDraw_ < 0.1 && progress.done < progress.total) {
        return;
    }
    lastDraw_ = elapsed;
    const double left =
        progress.done == 0 ? 0 : elapsed * (progress.total - progress.done) / progress.done;
    // The width now: the terminal may have been resized since the last redraw.
    const std::size_t columns = columns_();
    Draw(ProgressLine(progress, static_cast<long>(std::ceil(left)), columns), columns);
}

void ProgressBar::Clear() {
    ClearOnInterrupt("");
    err_ << ClearText(columns_()) << std::flush;
    drawn_ = false;
    drawnWidth_ = 0;
}

}  // namespace morlix::cli

/*
 * Loads station files and journals into a subcommand's options before it runs, and appends journal
 * lines while an apply is under way. The Prepare overloads read the station file first and stop at
 * the first failure; diff and apply then read the journal if one is named. Both kinds of file pass
 * through ReadWhole, which caps their size. errno is shared by these steps: it is cleared before
 * an operation so that Why gives a reason only when that operation set one.
 */
#include "programs/morlix/station_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

#include "morlix/tree/station_file.h"
#include "programs/morlix/session.h"

namespace morlix::cli {
namespace {

std::string Why(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

// `in` whole, or why not: it did not open, a read failed, or it holds more
// than kMaxStationBytes (read no further than one piece past that, so that
// an input without end is refused at once).
std::optional<std::string> ReadWhole(std::istream& in, std::string& text) {
    // The caller clears errno before opening, so this still holds the open's reason; the reset
    // below must stay after this check.
    if (!in) return Why(errno);
    char chunk[64 * 1024];
    errno = 0;
    // The last piece is usually short: read() then fails, but gcount() is above zero. A 100 KiB
    // file gives 65536 bytes, then 36864, then nothing, which ends the loop. Testing read() alone
    // would lose the tail.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked after appending, so exactly 64 MiB passes and the first piece that goes beyond
        // it is refused.
        if (text.size() > kMaxStationBytes) {
            return ": it holds more than " + std::to_string(kMaxStationBytes / (1024 * 1024)) +
                   " MiB";
        }
    }
    // Reaching the end is the only good way out of the loop.
    if (in.bad() || !in.eof()) return Why(errno);
    return std::nullopt;
}

}  // namespace

// The limit counts what `failure` already lists, so several calls on one failure share it.
void ListProblems(Failure& failure, const std::vector<morlix::tree::StationProblem>& problems) {
    for (const morlix::tree::StationProblem& problem : problems) {
        if (failure.problems.size() == morlix::tree::kMaxStationProblems) {
            ++failure.moreProblems;
        } else {
            failure.problems.push_back(morlix::tree::ProblemText(problem));
        }
    }
}

std::optional<Failure> ReadStationInput(StationInput& input) {
    const bool fromInput = input.path == "-";
    const std::string name = fromInput ? "standard input" : input.path;
    std::ifstream file;
    errno = 0;
    if (!fromInput) file.open(input.path, std::ios::binary);
    std::string text;
    if (const std::optional<std::string> why = ReadWhole(fromInput ? std::cin : file, text)) {
        return Failing(kExitUsage, "cannot read the station file " + name + *why);
    }
    morlix::tree::StationFile read = morlix::tree::ParseStationFile(text);
    if (!read.problems.empty()) {
        Failure failure =
            Failing(kExitUsage, name + " is not a valid station file; nothing written");
        ListProblems(failure, read.problems);
        // Adds the problems the parser counted but did not list to those ListProblems had no room
        // for.
        failure.moreProblems += read.unlisted;
        return failure;
    }
    // Reached only for a file without problems; on failure input.station keeps its former value.
    input.station = std::move(read.station);
    return std::nullopt;
}

std::optional<Failure> ReadJournal(const std::string& path, morlix::tree::ApplyHistory& history) {
    // Set before anything can return, so a journal that does not exist yet still counts as kept,
    // with no records.
    history.kept = true;
    std::ifstream file;
    errno = 0;
    file.open(path, std::ios::binary);
    // Only a missing file is excused. Any other open failure, such as denied permission, reaches
    // ReadWhole, which reports it from the errno still set.
    if (!file && errno == ENOENT) return std::nullopt;  // the first apply makes it
    std::string text;
    if (const std::optional<std::string> why = ReadWhole(file, text)) {
        return Failing(kExitUsage, "cannot read the journal " + path + *why);
    }
    morlix::tree::JournalFile read = morlix::tree::ParseJournal(text);
    // One bad line refuses the whole journal, and only the first problem is shown.
    if (!read.problems.empty()) {
        return Failing(kExitUsage, "the journal " + path + " cannot be trusted: " +
                                       read.problems[0] + "; nothing written");
    }
    history.records = std::move(read.records);
    return std::nullopt;
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Seconds and milliseconds come from the same reading of the clock, so they cannot straddle a
    // second. 1234 ms after the epoch gives 234 here and ends as "00:00:01.234Z".
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Continues right after the 19 characters of date and time; the padding turns 7 ms into
    // ".007Z", keeping the width fixed.
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", millis);
    return text;
}

// A failure to close is dropped here, so a caller that needs to know must call Close itself first.
JournalWriter::~JournalWriter() { Close(); }

std::optional<Failure> JournalWriter::Open(const std::string& path) {
    path_ = path;
    errno = 0;
    // Append mode keeps the entries of earlier applies and puts each new line after them.
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
        return Failing(kExitFailed,
                       "cannot open the journal " + path + Why(errno) + "; nothing written");
    }
    return std::nullopt;
}

bool JournalWriter::Append(const morlix::tree::JournalEntry& entry, const std::string& serial) {
    const std::string line = morlix::tree::WriteJournalLine(entry, serial, UtcNow());
    errno = 0;
    // Handed to the system before the write goes: a kill after this keeps it.
    if (file_ == nullptr || std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
        std::fflush(file_) != 0) {
        error = "cannot write the journal " + path_ + Why(errno);
        return false;
    }
    return true;
}

bool JournalWriter::Close() {
    // Makes a second call succeed without effect, as when the destructor follows an explicit
    // Close.
    if (file_ == nullptr) return true;
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
    // Cleared even when fclose fails, since the stream may not be used again after that call.
    file_ = nullptr;
    if (!closed) error = "cannot close the journal " + path_ + Why(errno);
    return closed;
}

std::optional<Failure> Prepare(DiffOptions& options) {
    if (std::optional<Failure> failed = ReadStationInput(options.file)) return failed;
    if (options.journal) return ReadJournal(*options.journal, options.history);
    return std::nullopt;
}

// The journal has to be read before JournalNeeds is asked, because the answer depends on the
// history as well as on the station.
std::optional<Failure> Prepare(ApplyOptions& options) {
    if (std::optional<Failure> failed = ReadStationInput(options.file)) return failed;
    if (options.journal) {
        if (std::optional<Failure> failed = ReadJournal(*options.journal, options.history)) {
            return failed;
        }
    }
    // Known from the file alone: no bridge is touched for it.
    std::vector<morlix::tree::StationProblem> needs =
        morlix::tree::JournalNeeds(options.file.station, options.history);
    if (!needs.empty()) {
        Failure failure = Failing(
            kExitUsage, "apply of " + options.file.path + " needs --journal FILE; nothing written");
        ListProblems(failure, needs);
        return failure;
    }
    return std::nullopt;
}

std::optional<Failure> Prepare(VerifyOptions& options) { return ReadStationInput(options.file); }

}  // namespace morlix::cli

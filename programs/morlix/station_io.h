// The files of export, diff, apply and verify: a station file read whole
// (from a file or standard input, capped), the journal of earlier applies
// read, and the journal an apply appends to, one line for each write before
// it is sent and one after its read-back. The files' own format is the
// library's (morlix/tree/station_file.h).
#ifndef PROGRAMS_MORLIX_STATION_IO_H
#define PROGRAMS_MORLIX_STATION_IO_H

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "morlix/tree/station.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

/// The most a station file or a journal may hold: far more than a file that
/// names all 65,280 children of 256 ports takes.
constexpr std::size_t kMaxStationBytes = 64 * 1024 * 1024;

/// Reads `input.path` ("-": standard input) and what it says into
/// `input.station`. A file that cannot be read, or is not a valid station
/// file, is a usage error naming every problem at its place.
std::optional<Failure> ReadStationInput(StationInput& input);

/// Lists `problems` in `failure` as "PLACE: MESSAGE", the place a JSON
/// pointer into the file as a schema validator names it: at most
/// morlix::tree::kMaxStationProblems, the rest counted in moreProblems.
void ListProblems(Failure& failure, const std::vector<morlix::tree::StationProblem>& problems);

/// Reads the journal at `path` into `history` (kept): none there yet reads
/// as empty. One that cannot be read, or holds a line that is not an entry,
/// is a usage error: it cannot be trusted to say where a cycle stopped.
std::optional<Failure> ReadJournal(const std::string& path, morlix::tree::ApplyHistory& history);

/// The time now in UTC, as 2024-05-01T10:00:00.123Z.
std::string UtcNow();

/// The journal an apply appends to. Each entry is one line, written and
/// handed to the system before the hook returns, so that a program killed
/// at any moment leaves every write it sent in the file.
class JournalWriter {
  public:
    JournalWriter() = default;
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    /// Opens `path` for appending, made when missing; the failure otherwise.
    std::optional<Failure> Open(const std::string& path);
    /// Appends `entry` for the bridge `serial`; false, with `error` set,
    /// when the line could not be written whole.
    bool Append(const morlix::tree::JournalEntry& entry, const std::string& serial);
    /// Closes the file; false, with `error` set, when that failed.
    bool Close();

    std::string error;  ///< why the latest Append or Close failed

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
};

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_STATION_IO_H

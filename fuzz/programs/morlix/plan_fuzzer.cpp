// Feeds any input to renumber's --from, as a file or a pipe would give it:
// the plan's reader, which takes at most kMaxPlanBytes, then its parser.
//
// Input layout:
//   byte 0     1: the input never ends (as /dev/zero): after the file, byte
//              1 for ever; only 1, so that few inputs cost a read of 16 MiB
//   byte 1     that byte
//   the rest   the file, with runs (fuzz/support/runs.h): some megabytes
//              at most, so that an input past the cap is one that never ends
// Missing header bytes read as 0.
//
// An input larger than the cap is refused with a message, having been read
// no further than one piece past the cap. A file
// within it either fails with a message that names its line, or gives a plan
// that, written back one change a line, reads as the same plan and writes
// back the same again. Memory stays within libFuzzer's limit, which
// scripts/test-fuzz sets for this target; an input read without end runs
// into it, or into the time limit.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "fuzz/support/input_reader.h"
#include "fuzz/support/runs.h"
#include "programs/morlix/renumber_plan.h"

namespace {

using morlix::cli::IdChange;
using morlix::cli::kMaxPlanBytes;
using morlix::cli::UsageError;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// The file, then, for an input that never ends, one byte for ever. Counts
// what it has handed out.
class Input : public std::streambuf {
  public:
    Input(const std::string& file, bool endless, char tail)
        : file_(file), endless_(endless), tail_(64 * 1024, tail) {
        Serve(file_);
    }
    std::size_t served = 0;

  protected:
    int_type underflow() override {
        if (!endless_) return traits_type::eof();
        Serve(tail_);
        return traits_type::to_int_type(tail_[0]);
    }

  private:
    void Serve(std::string& piece) {
        setg(&piece[0], &piece[0], &piece[0] + piece.size());
        served += piece.size();
    }
    std::string file_;
    bool endless_;
    std::string tail_;
};

std::string Written(const std::vector<IdChange>& plan) {
    std::string text;
    for (const IdChange& c : plan) {
        text += std::to_string(c.port) + ":" + std::to_string(c.oldId) + "=" +
                std::to_string(c.newId) + "\n";
    }
    return text;
}

bool SameChanges(const std::vector<IdChange>& a, const std::vector<IdChange>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].port != b[i].port || a[i].oldId != b[i].oldId || a[i].newId != b[i].newId) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    morlix::fuzz::Reader header{data, size};
    const bool endless = header.Byte() == 1;
    const char tail = static_cast<char>(header.Byte());
    const std::string file =
        morlix::fuzz::ExpandRuns(data + header.at, size - header.at, kMaxPlanBytes + 1);
    Input input(file, endless, tail);
    std::istream in(&input);
    std::string text;
    try {
        text = morlix::cli::ReadPlanInput(in, "plan");
    } catch (const UsageError& error) {
        Require(error.message.rfind("cannot read the changes from plan: ", 0) == 0);
        Require(endless || file.size() > kMaxPlanBytes);
        // The reader takes the input in pieces of at most 64 KiB.
        Require(input.served <= kMaxPlanBytes + 2 * 64 * 1024);
        return 0;
    }
    Require(!endless && text == file);

    std::vector<IdChange> plan;
    try {
        plan = morlix::cli::ParsePlanText(text, "plan");
    } catch (const UsageError& error) {
        Require(error.message.rfind("plan, line ", 0) == 0);
        return 0;
    }
    const std::string written = Written(plan);
    const std::vector<IdChange> again = morlix::cli::ParsePlanText(written, "plan");
    Require(SameChanges(again, plan));
    Require(Written(again) == written);
    return 0;
}

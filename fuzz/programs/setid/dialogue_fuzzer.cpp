// Runs the ID dialogue against a master on a fuzzed line
// (fuzz/support/fuzzed_line.h) that answers each of the dialogue's three
// exchanges with bytes from the input, fails the D2XX calls the input plans
// (the open, a write, a read, a purge), and may report an ID other than the
// one written. The answer reader itself is fuzzed by the answer target.
//
// Input layout:
//   bytes 0-5  three planned faults (see morlix::fuzz::ReadPlan)
//   then three times: n, then n bytes: the line's answer to the first
//              GetModuleId, to SetModuleId and to the GetModuleId that reads
//              the ID back
//   the rest   what the operator types
// Missing bytes read as 0.
//
// The dialogue is checked against what the line saw: it exits 1 exactly when
// the ID typed was written and read back whole, and then says "OK" exactly
// when the ID read back is the one typed; it never writes after an exchange
// that failed, the device is closed on every way out, and the line's own
// checks hold (no purge, since only the last exchange may fail).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/support/fuzzed_line.h"
#include "fuzz/support/input_reader.h"
#include "morlix/module/control_module.h"
#include "programs/setid/dialogue.h"

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

using morlix::fuzz::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    Reader in{input, size};
    uint8_t plan[6];
    for (uint8_t& b : plan) b = in.Byte();

    morlix::fuzz::Line& line = morlix::fuzz::Line::Get();
    line.Reset(1);
    line.Plan(morlix::fuzz::ReadPlan(plan, sizeof plan, 3));
    for (int i = 0; i < 3; ++i) {
        const std::size_t n = in.Byte();
        std::vector<uint8_t> reply;
        for (std::size_t k = 0; k < n && in.at < in.size; ++k) reply.push_back(in.Byte());
        line.Script(reply);
    }
    const std::string typed(reinterpret_cast<const char*>(input) + in.at, size - in.at);

    std::istringstream answerIn(typed);
    const morlix::setid::IdAnswer answer = morlix::setid::ReadIdAnswer(answerIn);
    const bool writes =
        answer.kind == morlix::setid::IdAnswerKind::Number && answer.value < CM_MASTER_ID;

    std::istringstream typedIn(typed);
    std::ostringstream out;
    const int status = morlix::setid::RunIdDialogue(typedIn, out);
    line.Settle();
    Require(line.OpenHandles() == 0);

    const std::vector<morlix::fuzz::Line::Exchange>& history = line.History();
    const std::string text = out.str();
    // Which exchanges took place follows from the ones before: each needs
    // the one before it to have succeeded.
    std::size_t expected = 0;
    if (text.rfind("Open Morlix OK\n", 0) == 0) {
        expected = 1;
        if (history.size() >= 1 && history[0].whole && writes) {
            expected = 2;
            if (history.size() >= 2 && history[1].whole) expected = 3;
        }
    } else {
        Require(text.find("Error:") != std::string::npos);
    }
    // Every exchange but the last stays whole, so none needs a purge first.
    Require(history.size() == expected);
    for (std::size_t i = 0; i < history.size(); ++i) {
        Require(history[i].request[0] == (i == 1 ? CM_CMD_SET_ID : CM_CMD_GET_ID));
    }
    if (history.size() >= 2) Require(history[1].request[1] == answer.value);

    const bool done = expected == 3 && history[2].whole;
    Require(status == (done ? 1 : 0));
    if (done) {
        const bool matches = history[2].read[0] == answer.value;
        Require(text.find(matches ? "OK\r\nClose Morlix OK\n" : "Failed\r\nClose Morlix OK\n") !=
                std::string::npos);
    }
    return 0;
}

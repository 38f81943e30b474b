// Running the morlix command in-process against an emulated bus that each
// test sets up, with the emulator's faults at hand.
#ifndef TESTS_PROGRAMS_MORLIX_CLI_FIXTURE_H
#define TESTS_PROGRAMS_MORLIX_CLI_FIXTURE_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "nlohmann/json.hpp"
#include "programs/morlix/command.h"
#include "tests/programs/morlix/json_checks.h"
#include "tests/support/forwarding_writes.h"

namespace morlix::cli::test {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline morlix::emu::Bus& bus() { return morlix::emu::Bus::Get(); }

// Runs `morlix ARGS...` in-process, with streams of its own.
inline Result Command(std::vector<std::string> args) {
    args.insert(args.begin(), "morlix");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    Result result;
    result.status = RunCommand(static_cast<int>(args.size()), argv.data(), out, err);
    result.out = out.str();
    result.err = err.str();
    CheckJsonAgainstSchemas(args, result.status, result.out, result.err);
    return result;
}

// The JSON on standard output, or a failed test when it does not parse.
inline nlohmann::json Parsed(const Result& result) {
    nlohmann::json json = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << "not JSON: " << result.out;
    return json;
}

using morlix::test::ForwardingWrites;

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Two bridges as the emulated tools' default has them: master 1 with
// children on ports 1 and 2, master 2 with one child.
class TwoBridges : public ::testing::Test {
  protected:
    void SetUp() override {
        bus().Clear();
        first = &bus().Attach(1);
        first->module.AddChild(1, 5);
        first->module.AddChild(2, 5);
        first->module.AddChild(2, 12);
        second = &bus().Attach(2);
        second->module.AddChild(1, 3);
    }
    void TearDown() override { bus().Clear(); }

    morlix::emu::Bridge* first = nullptr;
    morlix::emu::Bridge* second = nullptr;
};

// One bridge, so that no --device is needed.
class OneBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        bus().Clear();
        bridge = &bus().Attach(1);
        bridge->module.AddChild(1, 5);
        bridge->module.AddChild(2, 7);
    }
    void TearDown() override { bus().Clear(); }

    morlix::emu::Bridge* bridge = nullptr;
};

}  // namespace morlix::cli::test

#endif  // TESTS_PROGRAMS_MORLIX_CLI_FIXTURE_H

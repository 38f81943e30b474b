// Every --json output of the morlix command checked against the schema it
// ships, for the in-process tests and those that run the programs alike.
#ifndef TESTS_PROGRAMS_MORLIX_JSON_CHECKS_H
#define TESTS_PROGRAMS_MORLIX_JSON_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "nlohmann/json.hpp"
#include "programs/morlix/command.h"
#include "programs/morlix/command_line.h"
#include "tests/support/json_schema.h"

namespace morlix::cli::test {

// The schemas the command ships, as a script would check its output.
inline morlix::test::JsonSchemas& Schemas() {
    static morlix::test::JsonSchemas schemas(MORLIX_SCHEMA_DIR);
    return schemas;
}

// `json` against the shipped schema NAME ("morlix-list"): empty when it
// conforms, else what is wrong.
inline std::string SchemaFaults(const nlohmann::json& json, const std::string& name) {
    return Schemas().Check(json, name);
}

// Every --json output conforms to its subcommand's schema: standard output
// on success (and a scan's partial result), standard error's error object
// on failure.
inline void CheckJsonAgainstSchemas(const std::vector<std::string>& args, int status,
                                    const std::string& out, const std::string& err) {
    CommandLine line;
    bool usageError = false;
    try {
        line = ParseCommandLine(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const UsageError&) {
        usageError = true;
    }
    const bool helpOrVersion = std::holds_alternative<HelpOptions>(line.options) ||
                               std::holds_alternative<VersionOptions>(line.options);
    if (!usageError && (!line.common.json || helpOrVersion)) return;
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    const auto check = [&](const std::string& text, const std::string& schema) {
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded()) {
            ADD_FAILURE() << shown << ": not JSON for " << schema << ": " << text;
            return;
        }
        const std::string faults = Schemas().Check(json, schema);
        EXPECT_EQ(faults, "") << shown << " against " << schema << ".schema.json:\n" << text;
    };
    if (!out.empty()) {
        check(out, std::string("morlix-") + SubcommandName(line.subcommand));
    }
    // A usage error found before --json could be known, such as one in the
    // very word that asks for it, stays text.
    if (status != kExitOk && !err.empty() && err[0] == '{') check(err, "morlix-error");
    // doctor's findings that need action are its result, not a failure.
    const bool doctorAction =
        std::holds_alternative<DoctorOptions>(line.options) && status == kExitFailed && err.empty();
    if (status != kExitOk && !usageError && !doctorAction) {
        EXPECT_EQ(err.substr(0, 1), "{") << shown << ": " << err;
    }
}

}  // namespace morlix::cli::test

#endif  // TESTS_PROGRAMS_MORLIX_JSON_CHECKS_H

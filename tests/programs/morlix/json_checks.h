// Every --json output of the morlix command checked against the schema it
// ships, for the in-process tests and those that run the programs alike.
#ifndef TESTS_PROGRAMS_MORLIX_JSON_CHECKS_H
#define TESTS_PROGRAMS_MORLIX_JSON_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "programs/morlix/arguments.h"
#include "programs/morlix/command.h"
#include "tests/support/json_schema.h"

namespace clitest {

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
    morlixcli::CommandLine line;
    bool usageError = false;
    try {
        line = morlixcli::ParseCommandLine(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const morlixcli::UsageError&) {
        usageError = true;
    }
    if (!usageError && (!line.json || line.action != morlixcli::CommandLine::Action::Run)) return;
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
        check(out, std::string("morlix-") + morlixcli::SubcommandName(line.subcommand));
    }
    // A usage error found before --json could be known, such as one in the
    // very word that asks for it, stays text.
    if (status != kMorlixExitOk && !err.empty() && err[0] == '{') check(err, "morlix-error");
    if (status != kMorlixExitOk && !usageError) {
        EXPECT_EQ(err.substr(0, 1), "{") << shown << ": " << err;
    }
}

}  // namespace clitest

#endif  // TESTS_PROGRAMS_MORLIX_JSON_CHECKS_H

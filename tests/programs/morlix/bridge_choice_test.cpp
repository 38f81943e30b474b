// The one rule that chooses a bridge for every subcommand and narrows list:
// which bridges a --device names, and what is said when not exactly one.
#include "programs/morlix/bridge_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/morlix/command_line.h"

namespace morlix::cli::test {
namespace {

// Gives each index a location of its own: index 0 becomes 0x01200000, index 1 becomes 0x01300000.
// Indexes up to 13 stay on USB bus 1; a larger one would carry into the bus byte and break the
// "USB 1-" check below.
BridgeInfo Bridge(uint32_t index, const std::string& serial) {
    BridgeInfo b;
    b.index = index;
    b.serial = serial;
    b.description = "Morlix USB bridge";
    b.location = 0x01100000u + (index + 1) * 0x00100000u;
    return b;
}

MasterAnswer Answered(uint8_t id) {
    MasterAnswer a;
    a.answered = true;
    a.id = id;
    return a;
}

// Empty text stands for a command line without --device, so it yields the default selector and
// never reaches ParseDevice.
BridgeSelector Choice(const std::string& text) {
    return text.empty() ? BridgeSelector{} : ParseDevice(text);
}

TEST(BridgeChoice, OneRuleForEveryKindOfDevice) {
    // Serial B occurs twice and ID 1 is reported twice, with a silent master between, so the same
    // three bridges give selectors that match none, one or several. An answer belongs to the
    // bridge at the same position.
    const std::vector<BridgeInfo> bridges = {Bridge(0, "A"), Bridge(1, "B"), Bridge(2, "B")};
    const std::vector<MasterAnswer> answers = {Answered(1), MasterAnswer{}, Answered(1)};
    // The matches are positions in the vector of bridges, in ascending order.
    const struct {
        const char* device;
        std::vector<std::size_t> matches;
        BridgeChoice::Outcome outcome;
        const char* message;  // its first line
    } cases[] = {
        {"",
         {0, 1, 2},
         BridgeChoice::Outcome::Ambiguous,
         "3 bridges are attached; choose one with --device:"},
        {"index:1", {1}, BridgeChoice::Outcome::Chosen, ""},
        {"index:3", {}, BridgeChoice::Outcome::Unknown, "no bridge at index:3; 3 are attached:"},
        {"serial:A", {0}, BridgeChoice::Outcome::Chosen, ""},
        {"serial:B",
         {1, 2},
         BridgeChoice::Outcome::Ambiguous,
         "2 bridges have the serial number B; choose one with --device index:N:"},
        {"serial:C",
         {},
         BridgeChoice::Outcome::Unknown,
         "no bridge has the serial number C; 3 are attached:"},
        {"id:1",
         {0, 2},
         BridgeChoice::Outcome::Ambiguous,
         "2 masters report ID 1; choose one with --device index:N:"},
        {"id:0", {}, BridgeChoice::Outcome::Unknown, "no bridge's master reports ID 0"},
    };
    for (const auto& c : cases) {
        const BridgeSelector choice = Choice(c.device);
        EXPECT_EQ(MatchingBridges(choice, bridges, answers), c.matches) << c.device;
        const BridgeChoice chosen = ChooseOneBridge(choice, bridges, answers);
        EXPECT_EQ(chosen.outcome, c.outcome) << c.device;
        const std::string message = chosen.Message();
        // Only the first line is compared, since the bridges are listed after it. A message
        // without a newline is taken whole, because find then returns npos; that covers the empty
        // message of a chosen bridge.
        EXPECT_EQ(message.substr(0, message.find('\n')), c.message) << c.device;
        // The position is compared only for a chosen bridge, where matches holds exactly one
        // entry.
        if (c.outcome == BridgeChoice::Outcome::Chosen) {
            EXPECT_EQ(chosen.position, c.matches[0]) << c.device;
        }
    }
    // The hint offers a serial number only where it names one bridge.
    const std::string lines = BridgeLines(bridges);
    EXPECT_NE(lines.find("--device index:0  or serial:A  (Morlix USB bridge, USB 1-"),
              std::string::npos)
        << lines;
    // Two bridges share serial B, so a hint to use it would lead straight back to the ambiguous
    // outcome in the table.
    EXPECT_EQ(lines.find("serial:B"), std::string::npos) << lines;
}

TEST(BridgeChoice, NoBridgeIsADeviceFailureUnlessTheDeviceNamesOne) {
    const std::vector<BridgeInfo> none;
    EXPECT_EQ(ChooseOneBridge(Choice(""), none, {}).outcome, BridgeChoice::Outcome::NoBridge);
    // With no bridge there is no master to report an ID, so id:3 counts as nothing attached. This
    // differs from id:0 above, which is Unknown because bridges were there to ask.
    EXPECT_EQ(ChooseOneBridge(Choice("id:3"), none, {}).outcome, BridgeChoice::Outcome::NoBridge);
    const BridgeChoice index = ChooseOneBridge(Choice("index:0"), none, {});
    EXPECT_EQ(index.outcome, BridgeChoice::Outcome::Unknown);
    // With nothing to list, the line ends without the colon that introduces the bridges in the
    // table above.
    EXPECT_EQ(index.Message(), "no bridge at index:0; 0 are attached\n");
    // One bridge is taken without --device.
    const BridgeChoice one = ChooseOneBridge(Choice(""), {Bridge(0, "")}, {});
    // The bridge has an empty serial number and no answers are passed, so a lone bridge must be
    // chosen without either.
    EXPECT_EQ(one.outcome, BridgeChoice::Outcome::Chosen);
    EXPECT_EQ(one.position, 0u);
}

}  // namespace
}  // namespace morlix::cli::test

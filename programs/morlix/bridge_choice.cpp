/*
 * Turns a --device choice into the one bridge to open, or into the words that say why there is
 * none. ChooseOneBridge gets the matching positions from MatchingBridges: exactly one settles the
 * choice, while none or several lead to a problem text, usually with a list of candidates worded
 * by BridgeLines. Positions are places in the caller's list, which the answers must follow in
 * order; they are kept apart from the index that each bridge carries and that the user types.
 */
#include "programs/morlix/bridge_choice.h"

#include <algorithm>

#include "morlix/master/bridge_selector.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/device_text.h"

namespace morlix::cli {

std::vector<std::size_t> MatchingBridges(const BridgeSelector& choice,
                                         const std::vector<BridgeInfo>& bridges,
                                         const std::vector<MasterAnswer>& answers) {
    const MasterAnswer none;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        // The answers may be fewer than the bridges, or none at all; a bridge past their end is
        // matched against a default answer instead of reading beyond the vector.
        if (morlix::master::BridgeMatches(choice, bridges[i],
                                          i < answers.size() ? answers[i] : none)) {
            positions.push_back(i);
        }
    }
    return positions;
}

std::string BridgeLines(const std::vector<BridgeInfo>& bridges) {
    std::string text;
    for (const BridgeInfo& bridge : bridges) {
        // Prints the bridge's own index, not its place in this list, so the line stays right when
        // only some of the bridges are passed in.
        text += "  --device index:" + std::to_string(bridge.index);
        // A serial number that another bridge shares would choose neither,
        // and one that needs escaping cannot be typed as shown.
        const auto sharing =
            std::count_if(bridges.begin(), bridges.end(),
                          [&](const BridgeInfo& other) { return other.serial == bridge.serial; });
        // The count includes the bridge itself, so 1 means that no other in this list has the
        // serial. Two bridges with the same one count 2 each, and both lines offer the index
        // alone.
        if (!bridge.serial.empty() && sharing == 1 && !NeedsEscaping(bridge.serial)) {
            text += "  or serial:" + bridge.serial;
        }
        text +=
            "  (" + TerminalText(bridge.description) + ", USB " + UsbPath(bridge.location) + ")\n";
    }
    return text;
}

BridgeChoice ChooseOneBridge(const BridgeSelector& choice, const std::vector<BridgeInfo>& bridges,
                             const std::vector<MasterAnswer>& answers) {
    BridgeChoice result;
    const std::vector<std::size_t> matches = MatchingBridges(choice, bridges, answers);
    const std::string attached =
        std::to_string(bridges.size()) + (bridges.size() == 1 ? " is" : " are") + " attached";
    // The bridges to choose from: `shown` of the list.
    const auto offer = [&](const std::vector<std::size_t>& shown) {
        std::vector<BridgeInfo> listed;
        for (const std::size_t position : shown) listed.push_back(bridges[position]);
        // Both fields come from the same positions, so they agree; Message() looks at listed to
        // decide whether choices follow the problem.
        result.listed = shown;
        result.choices = BridgeLines(listed);
    };
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < bridges.size(); ++i) all.push_back(i);
    // The other kinds go on to the Unknown outcome even with nothing attached: index:2 then gives
    // "no bridge at index:2; 0 are attached", with an empty list.
    if (bridges.empty() &&
        (choice.kind == BridgeSelector::Kind::Any || choice.kind == BridgeSelector::Kind::Id)) {
        result.outcome = BridgeChoice::Outcome::NoBridge;
        result.problem = "No FT device found";
        return result;
    }
    if (matches.size() == 1) {
        result.outcome = BridgeChoice::Outcome::Chosen;
        result.position = matches[0];
        return result;
    }
    const std::string count = std::to_string(matches.size());
    if (matches.empty()) {
        result.outcome = BridgeChoice::Outcome::Unknown;
        switch (choice.kind) {
            case BridgeSelector::Kind::Index:
                result.problem =
                    "no bridge at index:" + std::to_string(choice.index) + "; " + attached;
                offer(all);
                break;
            case BridgeSelector::Kind::Serial:
                result.problem = "no bridge has the serial number " + TerminalText(choice.serial) +
                                 "; " + attached;
                offer(all);
                break;
            // No list is offered here, so listed stays empty and the message ends after the
            // problem.
            case BridgeSelector::Kind::Id:
            case BridgeSelector::Kind::Any:
                result.problem = "no bridge's master reports ID " + std::to_string(choice.id);
                break;
            case BridgeSelector::Kind::Usb:
            case BridgeSelector::Kind::Location:
                // Only the library's wording is taken; the outcome stays Unknown as set above.
                result.problem = morlix::master::ChooseBridge(choice, bridges, answers).problem;
                offer(all);
                break;
        }
        return result;
    }
    // At least two bridges match from here on.
    result.outcome = BridgeChoice::Outcome::Ambiguous;
    switch (choice.kind) {
        case BridgeSelector::Kind::Any:
            result.problem = count + " bridges are attached; choose one with --device";
            break;
        case BridgeSelector::Kind::Serial:
            result.problem = count + " bridges have the serial number " +
                             TerminalText(choice.serial) + "; choose one with --device index:N";
            break;
        case BridgeSelector::Kind::Id:
            result.problem = count + " masters report ID " + std::to_string(choice.id) +
                             "; choose one with --device index:N";
            break;
        case BridgeSelector::Kind::Usb:
        case BridgeSelector::Kind::Location:
            result.problem =
                count + " bridges report one USB port; choose one with --device index:N";
            break;
        case BridgeSelector::Kind::Index:
            break;  // an index names one bridge at most
    }
    // Offers the matches alone: if two of three bridges fit, the third is not listed.
    offer(matches);
    return result;
}

}  // namespace morlix::cli

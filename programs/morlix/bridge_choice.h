// Which attached bridge --device names: the library's matching rule
// (morlix/master/bridge_selector.h), used by every subcommand to choose the
// bridge it opens and by list to narrow its rows, and the command's words
// for a choice that names no bridge or several.
#ifndef PROGRAMS_MORLIX_BRIDGE_CHOICE_H
#define PROGRAMS_MORLIX_BRIDGE_CHOICE_H

#include <cstddef>
#include <string>
#include <vector>

#include "morlix/master/bridge_selector.h"

namespace morlix::cli {

using morlix::master::BridgeInfo;
using morlix::master::BridgeSelector;
using morlix::master::MasterAnswer;

/// The places in `bridges` of those that `choice` names. `answers` are the
/// masters' answers in the same order; a choice other than Id may leave it
/// empty, the masters then not asked.
std::vector<std::size_t> MatchingBridges(const BridgeSelector& choice,
                                         const std::vector<BridgeInfo>& bridges,
                                         const std::vector<MasterAnswer>& answers);

/// The outcome of choosing the one bridge to open.
struct BridgeChoice {
    enum class Outcome {
        Chosen,     ///< `position` is the bridge
        NoBridge,   ///< none is attached: a device failure (exit 1)
        Unknown,    ///< --device names none of them: a usage error (exit 2)
        Ambiguous,  ///< several match, or several are attached and no --device: usage (exit 2)
    } outcome = Outcome::NoBridge;
    std::size_t position = 0;  ///< Chosen: the place in the list
    /// Otherwise: what is wrong, without the program's name or a line end.
    std::string problem;
    /// Otherwise: the bridges to choose from, one line each (BridgeLines).
    std::string choices;
    /// Otherwise: the places in the list of the bridges `choices` shows.
    std::vector<std::size_t> listed;
    /// `problem` and `choices` as the text output shows them.
    std::string Message() const { return problem + (listed.empty() ? "\n" : ":\n" + choices); }
};

/// Chooses the one bridge that `choice` names among `bridges` (with the
/// masters' `answers` for an Id choice; see MatchingBridges).
BridgeChoice ChooseOneBridge(const BridgeSelector& choice, const std::vector<BridgeInfo>& bridges,
                             const std::vector<MasterAnswer>& answers);

/// One line per bridge, "  --device index:N  or serial:TEXT  (description,
/// USB path)", the serial offered only when it names that bridge alone and
/// can be typed as shown.
std::string BridgeLines(const std::vector<BridgeInfo>& bridges);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_BRIDGE_CHOICE_H

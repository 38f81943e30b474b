// The bridges attached to this machine and the masters behind them: the
// library's snapshot of the D2XX device list (morlix/master/bridge_selector.h),
// and the master IDs asked of all bridges at the same time, so that silent
// bridges cost one timeout in all.
#ifndef PROGRAMS_MORLIX_BRIDGES_H
#define PROGRAMS_MORLIX_BRIDGES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "morlix/master/bridge_selector.h"

namespace morlix::cli {

using morlix::master::AskMasterId;
using morlix::master::BridgeInfo;
using morlix::master::ListBridges;
using morlix::master::MasterAnswer;
using morlix::master::UsbPath;
using morlix::master::WithoutLineEnd;

/// How AskAllMasters asks one bridge; AskMasterId unless a caller replaces it.
using MasterAsker = std::function<MasterAnswer(const BridgeInfo&, uint32_t timeoutMs)>;

/// Called from the asking thread as soon as the answer of bridge number
/// `position` (its place in the list given) has come.
using AnswerCallback = std::function<void(std::size_t position, const MasterAnswer&)>;

/// Asks every bridge's master at once, one thread (and one Morlix) per bridge,
/// so that the whole takes about the longest single answer, not their sum.
/// Answers come back in the order of `bridges`. `onAnswer` may be empty; when
/// given, calls to it are serialised. If the system refuses a thread, the
/// bridges left are asked one after the other.
std::vector<MasterAnswer> AskAllMasters(const std::vector<BridgeInfo>& bridges, uint32_t timeoutMs,
                                        const MasterAsker& ask = AskMasterId,
                                        const AnswerCallback& onAnswer = {});

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_BRIDGES_H

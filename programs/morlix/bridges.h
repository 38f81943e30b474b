// The bridges attached to this machine and the masters behind them: a
// snapshot of the D2XX device list, and the master IDs asked of all bridges
// at the same time, so that silent bridges cost one timeout in all.
#ifndef PROGRAMS_MORLIX_BRIDGES_H
#define PROGRAMS_MORLIX_BRIDGES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace morlixcli {

/// One attached bridge as FT_GetDeviceInfoDetail describes it.
struct BridgeInfo {
    uint32_t index = 0;       ///< D2XX device index in the snapshot, as `--device index:N` names it
    uint32_t flags = 0;       ///< FT_FLAGS_* bits; FT_FLAGS_OPENED when some program has it open
    uint32_t type = 0;        ///< FT_DEVICE chip type
    uint32_t usbId = 0;       ///< USB vendor << 16 | product
    uint32_t location = 0;    ///< location ID: the USB port the bridge is plugged into
    std::string serial;       ///< USB serial number, empty when the bridge has none
    std::string description;  ///< USB product string
};

/// Takes a fresh D2XX snapshot (FT_CreateDeviceInfoList, then
/// FT_GetDeviceInfoDetail for each index) into `bridges`. Returns FT_OK, or
/// the status of the first call that failed, with `bridges` then empty.
FT_STATUS ListBridges(std::vector<BridgeInfo>& bridges);

/// A location ID as the USB port path that sysfs shows, such as "1-2.3" for
/// bus 1, port 2, then port 3; "?" when it names no port.
std::string UsbPath(uint32_t location);

/// What a bridge's master answered to GetModuleId.
struct MasterAnswer {
    bool answered = false;  ///< the bridge opened and the master replied with status 'd'
    uint8_t id = 0;         ///< the master's ID when it answered
    std::string error;      ///< why not, the library's message without its line end
};

/// Asks the master behind one bridge for its ID: opens it by location with
/// `timeoutMs` read and write timeouts (a Morlix of its own), sends command 5
/// and closes it. Safe to call for different bridges on different threads.
MasterAnswer AskMasterId(const BridgeInfo& bridge, uint32_t timeoutMs);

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

/// A library message without the line end ("\r\n" or "\n") it carries.
std::string WithoutLineEnd(const char* message);

}  // namespace morlixcli

#endif  // PROGRAMS_MORLIX_BRIDGES_H

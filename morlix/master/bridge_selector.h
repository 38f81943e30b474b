/// \file
/// The bridges attached and the choice of one by a selector string: a
/// snapshot of the D2XX device list, the master behind a bridge asked its ID,
/// and the selectors "index:N", "serial:TEXT", "id:N", "usb:PATH" and
/// "location:N" that name one bridge among them. Included as
/// "morlix/master/bridge_selector.h".
///
/// Nothing here prints or throws; a selector that does not parse, or names
/// no bridge or several, is told in words without a line end, for the
/// caller to show.
#ifndef MORLIX_MASTER_BRIDGE_SELECTOR_H
#define MORLIX_MASTER_BRIDGE_SELECTOR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace morlix::master {

/// One attached bridge as FT_GetDeviceInfoDetail describes it.
struct BridgeInfo {
    uint32_t index = 0;       ///< D2XX device index in the snapshot, as index:N names it
    uint32_t flags = 0;       ///< FT_FLAGS_* bits; FT_FLAGS_OPENED when some program has it open
    uint32_t type = 0;        ///< FT_DEVICE chip type
    uint32_t usbId = 0;       ///< USB vendor << 16 | product
    uint32_t location = 0;    ///< location ID: the USB port the bridge is plugged into
    std::string serial;       ///< USB serial number, empty when the bridge has none
    std::string description;  ///< USB product string
    /// Some program has it open (the libftdi backend knows only of its own).
    bool InUse() const { return (flags & FT_FLAGS_OPENED) != 0; }
};

/// Takes a fresh D2XX snapshot (FT_CreateDeviceInfoList, then
/// FT_GetDeviceInfoDetail for each index) into `bridges`. Returns FT_OK, or
/// the status of the first call that failed, with `bridges` then empty.
FT_STATUS ListBridges(std::vector<BridgeInfo>& bridges);

/// A location ID as the USB port path that sysfs shows, such as "1-2.3" for
/// bus 1, port 2, then port 3 (see "Location IDs" in morlix/platform/d2xx.h);
/// "?" when it names no port.
std::string UsbPath(uint32_t location);

/// What a bridge's master answered to GetModuleId.
struct MasterAnswer {
    bool answered = false;  ///< the bridge opened and the master replied with status 'd'
    uint8_t id = 0;         ///< the master's ID when it answered
    std::string error;      ///< why not, the library's message without its line end
    /// The bridge's latency timer as the backend read it back once the open
    /// had set it (FT_GetLatencyTimer), in ms; -1 when the bridge did not
    /// open or the backend cannot tell. More than 2 makes every reply wait.
    int latencyMs = -1;
};

/// Asks the master behind one bridge for its ID: opens it by location with
/// `timeoutMs` read and write timeouts (a Morlix of its own), reads its
/// latency timer back, sends command 5 and closes it. Safe to call for different bridges on
/// different threads.
MasterAnswer AskMasterId(const BridgeInfo& bridge, uint32_t timeoutMs);

/// A library message without the line end ("\r\n" or "\n") it carries.
std::string WithoutLineEnd(const char* message);

/// Which bridge a selector names.
struct BridgeSelector {
    enum class Kind {
        Any,       ///< no selector: every bridge matches
        Index,     ///< index:N, the place in the device list
        Serial,    ///< serial:TEXT, the USB serial number compared whole
        Id,        ///< id:N, the ID its master reports (0 to 254)
        Usb,       ///< usb:PATH, the USB port path, such as 1-2.3
        Location,  ///< location:N, the location ID, decimal or 0x hex
    } kind = Kind::Any;
    uint32_t index = 0;     ///< Index
    std::string serial;     ///< Serial
    uint8_t id = 0;         ///< Id
    std::string usbPath;    ///< Usb, in the form UsbPath gives
    uint32_t location = 0;  ///< Location
};

/// Reads "index:N", "serial:TEXT", "id:N", "usb:PATH" or "location:N" into
/// `selector`. Returns "" when it parsed, else what is wrong with `text`
/// (and `selector` is left as it was). Numbers are decimal, a location also
/// 0x hex; a USB path is a bus and one to six ports (1 to 15), "B-P.P...".
std::string ParseBridgeSelector(const std::string& text, BridgeSelector& selector);

/// Whether `bridge`, whose master gave `answer`, is one that `selector`
/// names. Every bridge matches Any; an Id selector matches only a master
/// that answered.
bool BridgeMatches(const BridgeSelector& selector, const BridgeInfo& bridge,
                   const MasterAnswer& answer);

/// The outcome of choosing one bridge.
struct BridgeChoice {
    enum class Outcome {
        Chosen,     ///< `position` is the bridge
        NoBridge,   ///< none is attached, or none is what the selector names
        Ambiguous,  ///< several match, or several are attached and no selector given
    } outcome = Outcome::NoBridge;
    std::size_t position = 0;  ///< Chosen: the place in the list
    std::string problem;       ///< otherwise: what is wrong, without a line end
};

/// Chooses the one bridge that `selector` names among `bridges`. `answers`
/// are their masters' answers in the same order; only an Id selector needs
/// them, the others may leave it empty.
BridgeChoice ChooseBridge(const BridgeSelector& selector, const std::vector<BridgeInfo>& bridges,
                          const std::vector<MasterAnswer>& answers);

/// Opens `master` on the chosen `bridge`: by its serial number for a Serial
/// selector (the number as given), else by its location. Returns what
/// Morlix::OpenBySerial or Morlix::OpenByLocation returns, with their
/// messages.
int OpenChosenBridge(Morlix& master, const BridgeSelector& selector, const BridgeInfo& bridge);

}  // namespace morlix::master

#endif  // MORLIX_MASTER_BRIDGE_SELECTOR_H

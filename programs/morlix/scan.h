// Scanning the children behind a master: which (port, ID) pairs answer a
// child GetModuleId. The requests are packed into forwarding requests, as
// many as fit in one, so a scan of N candidates costs about N / 31 round trips.
#ifndef MORLIX_CLI_SCAN_H
#define MORLIX_CLI_SCAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace morlixcli {

/// A (port, ID) pair that may hold a child.
struct ScanCandidate {
    uint8_t port = 0;
    uint8_t id = 0;
};

/// A child that answered: well-formed reply frame with status 'd'.
struct ScanChild {
    uint8_t port = 0;
    uint8_t id = 0;  ///< the ID it was addressed with
    uint8_t reportedId =
        0;  ///< the ID its reply carried; differs from `id` only in a faulty module
};

/// How far a scan has come, reported after every forwarding request.
struct ScanProgress {
    std::size_t done = 0;   ///< candidates settled (answered, absent or given up)
    std::size_t total = 0;  ///< all candidates
    std::size_t found = 0;  ///< children found so far
};

/// Called after every forwarding request; may be empty.
using ScanProgressCallback = std::function<void(const ScanProgress&)>;

/// The outcome of a scan.
struct ScanResult {
    std::vector<ScanChild> children;  ///< in the order of the candidates
    std::size_t candidates = 0;
    std::size_t forwardingRequests = 0;  ///< forwarding requests sent, failed ones included
    /// Candidates whose sub-reply came but was malformed or not status 'd':
    /// no child as a scan counts them, yet something answers there.
    std::vector<ScanCandidate> unsound;
    /// Candidates that no forwarding request could carry, even alone, and
    /// those left when the master stopped answering.
    std::vector<ScanCandidate> unasked;
    /// Empty when every candidate was asked; else why not, the library's
    /// message without its line end.
    std::string error;
    /// The master itself stopped answering, so the scan ended early.
    bool masterLost = false;
};

/// Every pair of `ports` and `ids`, ports outermost, in the order given.
std::vector<ScanCandidate> ScanCandidates(const std::vector<uint8_t>& ports,
                                          const std::vector<uint8_t>& ids);

/// Asks each candidate with a child GetModuleId (command 5) through `master`,
/// which must be open. Requests are queued while the forwarding request has
/// room and then sent as one; a missing, empty or malformed sub-reply means no
/// child there. A forwarding request that fails as a whole does not end the
/// scan: its candidates are asked again in halves, down to one at a time; so
/// is a batch whose reply ends before every request had its sub-reply (one
/// went missing, or the line was cut), and one in which a child's reply
/// carries another ID than the one asked (a sub-reply went missing and
/// shifted the later ones). When
/// one candidate alone fails, the master is asked its own ID; if that fails
/// too the scan ends, with `masterLost` set and the rest left unasked.
/// Nothing is written to any module.
ScanResult ScanChildren(Morlix& master, const std::vector<ScanCandidate>& candidates,
                        const ScanProgressCallback& progress = {});

}  // namespace morlixcli

#endif  // MORLIX_CLI_SCAN_H

/// \file
/// Scanning the children behind a master: which (port, ID) pairs answer a
/// child GetModuleId. Included as "morlix/tree/scan.h".
///
/// The requests go through a ChildBatch (morlix/master/child_batch.h), as
/// many to a forwarding request as fit, so a scan of N candidates costs about
/// N / 31 round trips: 4 ports by 255 IDs take 33.
///
///     Morlix master;                      // opened
///     const morlix::tree::ScanResult found = morlix::tree::ScanChildren(
///         master, morlix::tree::ScanCandidates({1, 2}, {5, 6, 7}));
///     for (const morlix::tree::ScanChild& child : found.children) {
///         std::printf("port %d ID %d\n", child.port, child.id);
///     }
///     if (!found.error.empty()) std::printf("%s\n", found.error.c_str());
///
/// Everything runs on the caller's thread; nothing prints or throws. A scan
/// takes what it needs when it starts, sized by its candidates (its batch
/// and room in the result for every candidate); asking, sending and a
/// forwarding request that fails allocate nothing more, and the only later
/// allocation is the copy of the first failure's message into
/// ScanResult::error.
#ifndef MORLIX_TREE_SCAN_H
#define MORLIX_TREE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace morlix::tree {

/// A (port, ID) pair that may hold a child.
struct ScanCandidate {
    uint8_t port = 0;  ///< the master's port
    uint8_t id = 0;    ///< the ID asked there
};

/// A child that answered: well-formed reply frame with status 'd'.
struct ScanChild {
    uint8_t port = 0;  ///< the master's port it answered on
    uint8_t id = 0;    ///< the ID it was addressed with
    uint8_t reportedId =
        0;  ///< the ID its reply carried; differs from `id` only in a faulty module
};

/// How far a scan has come, reported after every forwarding request that
/// settles candidates.
struct ScanProgress {
    std::size_t done = 0;   ///< candidates settled (answered, absent or given up)
    std::size_t total = 0;  ///< all candidates
    std::size_t found = 0;  ///< children found so far
};

/// Called after every forwarding request that settles candidates (one that
/// is to be asked again in halves settles none); may be empty.
using ScanProgressCallback = std::function<void(const ScanProgress&)>;

/// The outcome of a scan.
struct ScanResult {
    std::vector<ScanChild> children;     ///< in the order of the candidates
    std::size_t candidates = 0;          ///< how many were to be asked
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
/// Nothing is written to any module. `progress`, when given, is called on
/// the caller's thread as candidates settle (see ScanProgressCallback).
ScanResult ScanChildren(Morlix& master, const std::vector<ScanCandidate>& candidates,
                        const ScanProgressCallback& progress = {});

}  // namespace morlix::tree

#endif  // MORLIX_TREE_SCAN_H

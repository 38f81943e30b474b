// What a task needs at best on a bridge's line, whatever the library does:
// the fewest bytes the protocol allows for it (the largest batches that the
// 256-byte forwarding request and reply admit, the frames as the module
// protocol defines them), at the line rate, with the cost of every round
// trip that batching needs at the chip's lowest latency timer. Nothing here
// looks at a run: the figures come from the protocol and the line alone, so
// a goal held against them cannot follow what it measures.
//
// A round trip costs its write's USB frame, the request and the reply on
// the line, the wait for the latency timer's next beat after the reply's
// last byte, and the frame that brings it to the host. The timer beats one
// period after the chip's last send (its setting, for the first round trip),
// so with 1 ms frames and the 1 ms timer a round trip ends on a whole
// millisecond: frame + timer x ceil((frame + line time) / timer).
#ifndef BENCH_FLOORS_H
#define BENCH_FLOORS_H

#include <cstddef>
#include <vector>

namespace morlix::bench {

/// The line a floor holds on.
struct Line {
    double byteMs = 10.0 / 9.6;  ///< one byte at 9600 baud, 8N1
    double frameMs = 1.0;        ///< one USB full-speed frame
    double timerMs = 1.0;        ///< the latency timer: the chip's lowest setting
};

/// The bytes one write carries to the module and its reply carries back.
struct RoundTrip {
    unsigned out = 0;   ///< request bytes
    unsigned back = 0;  ///< reply bytes
};

/// A child request as a forwarding request carries it.
struct ChildRequest {
    unsigned frame = 0;     ///< the child request frame: command, data, sum
    unsigned expected = 0;  ///< the reply frame the batch makes room for
    unsigned actual = 0;    ///< the reply frame that comes; 0 where no child answers
};

/// The least a task takes: its round trips in order, and any wait that no
/// library can avoid (a bridge that never answers costs its read timeout).
struct Floor {
    std::vector<RoundTrip> trips;  ///< in order
    double waitMs = 0;             ///< unavoidable waits besides the round trips
    Line line;                     ///< the line the round trips hold on

    unsigned BytesOut() const;                               ///< request bytes in all
    unsigned BytesBack() const;                              ///< reply bytes in all
    std::size_t RoundTrips() const { return trips.size(); }  ///< round trips in all
    double Ms() const;                                       ///< the floor in milliseconds
};

/// What one round trip costs on `line` at the least.
double RoundTripMs(const RoundTrip& trip, const Line& line);

/// A master frame exchange: the command byte and `dataOut` bytes out, the
/// reply's `dataBack` bytes and its status byte back.
RoundTrip MasterExchange(unsigned dataOut, unsigned dataBack);

/// A child GetModuleId (frame 05 05; reply ID, status, sum), answered by a
/// child or, where none has the ID, by an empty frame.
ChildRequest ChildGetModuleId(bool answered);
/// A child SetModuleId (frame 04, ID, sum; reply status, sum).
ChildRequest ChildSetModuleId();
/// A child ReadSettings (frame 0A 0A; reply the 12 bytes, status, sum).
ChildRequest ChildReadSettings();

/// `requests` in order, packed into as few forwarding requests as the
/// 256-byte request and reply admit: the round trips they take.
std::vector<RoundTrip> Forwarded(const std::vector<ChildRequest>& requests);

/// A master's GetModuleId.
Floor MasterGetModuleIdFloor();
/// The morlix-setid dialogue that writes an ID: GetModuleId, SetModuleId,
/// GetModuleId (opening and closing are control calls, with no round trip).
Floor SetIdDialogueFloor();
/// Open(id) over `bridges` bridges whose target is the last: each asked its
/// ID in turn, as the system's Open does (it stops at the first match, so it
/// cannot ask ahead), with the latency timer at `timerMs`: the ID is asked
/// before the chosen bridge gets its lowest timer, so at its 16 ms default.
Floor OpenByIdFloor(unsigned bridges, double timerMs);
/// `children` children's IDs set, batched.
Floor ChildIdsSetFloor(unsigned children);
/// A scan of `candidates` (port, ID) pairs with a child GetModuleId each,
/// in order, where the candidates numbered in `answering` (ascending) hold
/// a child.
Floor ScanFloor(unsigned candidates, const std::vector<unsigned>& answering);
/// Renumbering `children` children, as `morlix renumber` promises: every
/// old ID is asked first and found answering, and every new ID found free
/// on its port, before anything is written; then each is written and read
/// back at the new ID. Every probe goes before the writes, whose read-backs
/// follow each in the same batches.
Floor RenumberFloor(unsigned children);
/// `verify` of a station file naming `children` children, each with its ID
/// and settings: every child asked its ID and its settings, all batched.
Floor VerifyFloor(unsigned children);
/// `apply` of a station file that renumbers `children` children, `swaps`
/// pairs of them swapping their IDs and the rest moving to free IDs, as
/// apply promises: before anything is written, every old ID asked and found
/// answering, every new ID that no child frees found free, and one free ID
/// found for each swap to go through; then each move written and read back
/// at its new ID, a swap in three moves (one child to the free ID, the other
/// to its place, the first to the other's), each waiting for the one before
/// it, which the batches of the rest leave room for.
Floor ApplyFloor(unsigned children, unsigned swaps);
/// `list` over bridges of which some never answer: every master asked at
/// once, so the whole waits for one write's frame and one read timeout of
/// `timeoutMs`, which a silent bridge costs.
Floor ListFloor(double timeoutMs);

}  // namespace morlix::bench

#endif  // BENCH_FLOORS_H

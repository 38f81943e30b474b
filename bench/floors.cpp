#include "bench/floors.h"

#include <cmath>

namespace morlix::bench {

namespace {

// The forwarding request and its reply are 256 bytes at most each; the
// request carries the command byte and the count before its sub-requests,
// the reply its status byte after its sub-replies.
constexpr unsigned kForwardLimit = 256;
constexpr unsigned kRequestOverhead = 2;
constexpr unsigned kReplyOverhead = 1;
// Port, ID, frame length and reply length before each child frame; port,
// ID and reply length before each reply frame.
constexpr unsigned kSubRequestHeader = 6;
constexpr unsigned kSubReplyHeader = 4;

}  // namespace

unsigned Floor::BytesOut() const {
    unsigned bytes = 0;
    for (const RoundTrip& trip : trips) bytes += trip.out;
    return bytes;
}

unsigned Floor::BytesBack() const {
    unsigned bytes = 0;
    for (const RoundTrip& trip : trips) bytes += trip.back;
    return bytes;
}

double Floor::Ms() const {
    double ms = waitMs;
    for (const RoundTrip& trip : trips) ms += RoundTripMs(trip, line);
    return ms;
}

double RoundTripMs(const RoundTrip& trip, const Line& line) {
    const double lastByteMs = line.frameMs + (trip.out + trip.back) * line.byteMs;
    // Line times are whole 24ths of a millisecond; the margin keeps one that
    // ends on a beat from rounding up past it.
    return line.frameMs + line.timerMs * std::ceil(lastByteMs / line.timerMs - 1e-9);
}

RoundTrip MasterExchange(unsigned dataOut, unsigned dataBack) {
    return {1 + dataOut, dataBack + 1};
}

ChildRequest ChildGetModuleId(bool answered) { return {2, 3, answered ? 3u : 0u}; }

ChildRequest ChildSetModuleId() { return {3, 2, 2}; }

ChildRequest ChildReadSettings() { return {2, 14, 14}; }

std::vector<RoundTrip> Forwarded(const std::vector<ChildRequest>& requests) {
    // In the order given, each batch as full as both limits let it be: no
    // packing of ordered requests takes fewer round trips or bytes, since
    // every batch adds the same overhead.
    std::vector<RoundTrip> trips;
    unsigned out = 0;
    unsigned room = 0;  // reply bytes the open batch has made room for
    unsigned back = 0;
    for (const ChildRequest& request : requests) {
        const unsigned addOut = kSubRequestHeader + request.frame;
        const unsigned addRoom = kSubReplyHeader + request.expected;
        if (out > 0 &&
            (out + addOut > kForwardLimit || room + addRoom + kReplyOverhead > kForwardLimit)) {
            trips.push_back({out, back});
            out = 0;
        }
        if (out == 0) {
            out = kRequestOverhead;
            room = 0;
            back = kReplyOverhead;
        }
        out += addOut;
        room += addRoom;
        back += kSubReplyHeader + request.actual;
    }
    if (out > 0) trips.push_back({out, back});
    return trips;
}

Floor MasterGetModuleIdFloor() { return {{MasterExchange(0, 1)}, 0, {}}; }

Floor SetIdDialogueFloor() {
    return {{MasterExchange(0, 1), MasterExchange(1, 0), MasterExchange(0, 1)}, 0, {}};
}

Floor OpenByIdFloor(unsigned bridges, double timerMs) {
    Floor floor;
    floor.line.timerMs = timerMs;
    floor.trips.assign(bridges, MasterExchange(0, 1));
    return floor;
}

Floor ChildIdsSetFloor(unsigned children) {
    return {Forwarded(std::vector<ChildRequest>(children, ChildSetModuleId())), 0, {}};
}

Floor ScanFloor(unsigned candidates, const std::vector<unsigned>& answering) {
    std::vector<ChildRequest> requests;
    std::size_t next = 0;
    for (unsigned i = 0; i < candidates; ++i) {
        const bool answered = next < answering.size() && answering[next] == i;
        if (answered) ++next;
        requests.push_back(ChildGetModuleId(answered));
    }
    return {Forwarded(requests), 0, {}};
}

Floor RenumberFloor(unsigned children) {
    // Every old ID must have answered and every new ID come back empty
    // before a write may go; then each write with its read-back at the new
    // ID behind it.
    std::vector<ChildRequest> probes(children, ChildGetModuleId(true));
    probes.insert(probes.end(), children, ChildGetModuleId(false));
    Floor floor{Forwarded(probes), 0, {}};
    std::vector<ChildRequest> writes;
    for (unsigned i = 0; i < children; ++i) {
        writes.push_back(ChildSetModuleId());
        writes.push_back(ChildGetModuleId(true));
    }
    for (const RoundTrip& trip : Forwarded(writes)) floor.trips.push_back(trip);
    return floor;
}

Floor VerifyFloor(unsigned children) {
    std::vector<ChildRequest> reads;
    for (unsigned i = 0; i < children; ++i) {
        reads.push_back(ChildGetModuleId(true));
        reads.push_back(ChildReadSettings());
    }
    return {Forwarded(reads), 0, {}};
}

Floor ApplyFloor(unsigned children, unsigned swaps) {
    const unsigned moved = children - 2 * swaps;  // to free IDs
    std::vector<ChildRequest> probes(children, ChildGetModuleId(true));
    probes.insert(probes.end(), moved + swaps, ChildGetModuleId(false));
    Floor floor{Forwarded(probes), 0, {}};
    std::vector<ChildRequest> writes;
    for (unsigned i = 0; i < moved + 3 * swaps; ++i) {
        writes.push_back(ChildSetModuleId());
        writes.push_back(ChildGetModuleId(true));
    }
    for (const RoundTrip& trip : Forwarded(writes)) floor.trips.push_back(trip);
    return floor;
}

Floor ListFloor(double timeoutMs) {
    Floor floor;
    floor.waitMs = floor.line.frameMs + timeoutMs;
    return floor;
}

}  // namespace morlix::bench

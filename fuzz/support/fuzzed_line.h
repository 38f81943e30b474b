// A D2XX backend for the fuzz targets: bridge 0 answers each write with
// bytes the fuzz input scripts, and any FT_Open, FT_SetTimeouts, FT_Write,
// FT_Read, FT_Purge or FT_ResetPort can be made to fail, or a read to report
// more bytes than it was asked for. Bridge 1, when attached, is a plain
// module that answers GetModuleId with its ID.
//
// Every byte on bridge 0's line carries the number of the write that put it
// there, and the bridge keeps a model of whether the line is out of step,
// worked out from what it saw on the wire alone (the request, the bytes the
// line held, the failures it injected), never from the master's state. It
// traps the moment the master breaks the rule that keeps replies apart:
//   - a write while the line is out of step that no purge preceded, or a
//     purge while it is in step;
//   - a read, in an exchange that began out of step, that takes a byte sent
//     before the exchange began;
//   - a forwarding reply read further than the walk over its headers allows.
#ifndef FUZZ_SUPPORT_FUZZED_LINE_H
#define FUZZ_SUPPORT_FUZZED_LINE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "morlix/platform/d2xx.h"

namespace morlix::fuzz {

// Which call a planned fault hits.
enum class Call : uint8_t { None, Write, Read, Purge, OverRead, Open, SetTimeouts, ResetPort };

struct Fault {
    Call call = Call::None;
    unsigned at = 0;           // the call's number, counted from 0 per kind of call
    FT_STATUS status = FT_OK;  // what it returns (never FT_OK)
    uint32_t extra = 0;        // OverRead: bytes reported beyond those asked for
};

// Reads a plan of `count` faults, two bytes each: bits 0-2 the call (as in
// Call), bits 3-7 its number; then the FT_STATUS (0 reads as FT_IO_ERROR),
// which for an over-reporting read is the number of extra bytes (at least 1).
std::vector<Fault> ReadPlan(const uint8_t* bytes, std::size_t size, std::size_t count);

struct Byte {
    uint8_t value;
    uint32_t tag;  // the write that put it on the line
};

class Line {
  public:
    static Line& Get();

    // Closed bridges, no scripts, no faults, an empty line, the model in step.
    // `bridges` is 0 to 2. Bridge i has serial number "FZ0000" and i + 1, and
    // location 0x01100000 + i. With `backendError`, PlatformBackendError
    // reports it.
    void Reset(std::size_t bridges, uint8_t secondId = 0, const char* backendError = nullptr);
    const char* BackendError() const { return backendError_; }
    // FT_ListDevices fails from now on (as when the bus cannot be walked).
    void FailListing(bool fail) { failListing_ = fail; }
    bool ListingFails() const { return failListing_; }
    void Plan(std::vector<Fault> faults) { faults_ = std::move(faults); }
    // Faults planned but not yet hit are dropped (for a last check that must
    // see a sound device).
    void NoMoreFaults() { faults_.clear(); }

    // The answer to the next write on bridge 0 (scripts are taken in order,
    // one per write; a write with none gets no answer).
    void Script(std::vector<uint8_t> reply) { scripts_.push_back(std::move(reply)); }
    // Scripts that no write took are dropped: they must not answer a later one.
    void DropScripts() { scripts_.clear(); }

    // Ends the exchange under way in the model (it also ends at the next call
    // on bridge 0 that is not a read).
    void Settle();

    // Faults injected since the last TakeInjected, the over-reporting reads
    // not counted (they change nothing that the master may see).
    int TakeInjected();
    // Whether the model has the line out of step now (settles first).
    bool OutOfStep();
    // The bytes on the line of bridge 0 just after the latest write put its
    // answer there, and the bytes read since; the count of writes so far.
    const std::vector<uint8_t>& LineAtWrite() const { return lineAtWrite_; }
    std::size_t ReadSinceWrite() const { return readSinceWrite_; }
    uint32_t Writes() const { return writes_; }
    // Each exchange on bridge 0 that has ended, oldest first: its request,
    // what it read, and, for a master command of its own (not a forwarding
    // request), whether the whole reply came with neither write nor read
    // failing (the master must then report success); and whether its write
    // or one of its reads failed.
    struct Exchange {
        std::vector<uint8_t> request;
        std::vector<uint8_t> read;
        bool whole;
        bool faulted;
    };
    const std::vector<Exchange>& History() const { return history_; }
    std::size_t Pending() const { return pending_.size(); }
    int OpenHandles() const;
    // The handle that FT_Open gives bridge `index`.
    static FT_HANDLE HandleOf(std::size_t index);

    // The D2XX calls, for the backend's entry points.
    FT_STATUS Open(int index, FT_HANDLE* handle);
    FT_STATUS OpenEx(const void* argument, uint32_t how, FT_HANDLE* handle);
    FT_STATUS Close(FT_HANDLE handle);
    FT_STATUS SetTimeouts(FT_HANDLE handle);
    FT_STATUS Write(FT_HANDLE handle, const uint8_t* data, uint32_t length, uint32_t* written);
    FT_STATUS Read(FT_HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t* received);
    FT_STATUS Purge(FT_HANDLE handle);
    FT_STATUS ResetPort(FT_HANDLE handle);
    std::size_t Bridges() const { return bridges_; }

  private:
    // The planned fault for the next call of `call`, counting the call.
    const Fault* Hit(Call call);
    // -1 for an unknown or closed handle, else the bridge index.
    int BridgeOf(FT_HANDLE handle) const;
    // Whether the exchange that ended leaves the line out of step.
    bool LeavesOutOfStep() const;

    std::size_t bridges_ = 0;
    const char* backendError_ = nullptr;
    bool failListing_ = false;
    bool open_[2] = {};
    uint8_t secondId_ = 0;
    std::deque<uint8_t> secondPending_;
    std::vector<Fault> faults_;
    unsigned calls_[8] = {};
    int injected_ = 0;
    std::deque<std::vector<uint8_t>> scripts_;
    std::deque<Byte> pending_;
    uint32_t writes_ = 0;

    // The model of bridge 0's line.
    bool outOfStep_ = false;
    bool inExchange_ = false;      // a write went out and its reads may follow
    bool afterFault_ = false;      // out of step since the latest write
    bool beganOutOfStep_ = false;  // the exchange under way began after a fault
    bool exchangeFailed_ = false;  // its write or one of its reads failed
    std::vector<uint8_t> request_;
    std::vector<uint8_t> lineAtWrite_;
    std::size_t readSinceWrite_ = 0;
    std::vector<uint8_t> read_;
    std::vector<Exchange> history_;
};

}  // namespace morlix::fuzz

#endif  // FUZZ_SUPPORT_FUZZED_LINE_H

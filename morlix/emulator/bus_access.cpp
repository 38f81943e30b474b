/*
 * Carries out opens, closes, device listing, transfers and sleeps on the bus's shared state, in
 * modeled time without real waiting. Enter takes the lock and makes sure a bus exists; the other
 * methods lock nothing themselves, so the caller must keep that lock while using them. A handle
 * leads through the session map to a bridge index and its Bridge. Timed operations ask Begin when
 * both the calling thread and the bridge are free, and report through End when they finish, which
 * moves both clocks.
 */
#include "morlix/emulator/bus_access.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace morlix::emu {

std::unique_lock<std::mutex> BusAccess::Enter() {
    std::unique_lock<std::mutex> lock(bus().mutex_);
    bus().SetUpLocked();
    return lock;
}

// Leaves status alone when no fault is set for the function.
bool BusAccess::Injected(const char* function, FT_STATUS& status) {
    auto& faults = bus().faults_;
    const auto it = faults.find(function);
    if (it == faults.end()) return false;
    status = it->second.first;
    // Only positive counts run down. With a count of 2, the first call leaves 1, the second
    // reaches 0 and removes the entry, and the third finds none. A count of -1 is never reduced,
    // so that fault stays until FailCall replaces or removes it or the bus is cleared.
    if (it->second.second > 0 && --it->second.second == 0) faults.erase(it);
    return true;
}

FT_STATUS BusAccess::Log(std::string line, FT_STATUS status) {
    if (status != FT_OK) line += "=" + std::to_string(status);
    bus().log_.push_back(std::move(line));
    return status;
}

std::size_t BusAccess::BridgeCount() { return bus().bridges_.size(); }

// The index is not checked, so it must be below BridgeCount().
Bridge& BusAccess::At(std::size_t index) { return *bus().bridges_[index]; }

Bridge* BusAccess::Lookup(FT_HANDLE handle, std::size_t* index) {
    // The handle serves only as a map key and is never dereferenced, so a stale or made-up value
    // simply finds nothing. The index is written only on success.
    const auto it = bus().sessions_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == bus().sessions_.end()) return nullptr;
    if (index != nullptr) *index = it->second;
    return bus().bridges_[it->second].get();
}

std::string BusAccess::Name(FT_HANDLE handle) {
    std::size_t index = 0;
    return Lookup(handle, &index) != nullptr ? std::to_string(index) : "?";
}

// --- Sessions ----------------------------------------------------------------

FT_HANDLE BusAccess::NewSession(std::size_t index) {
    // Handles run 0x1000, 0x1010 and so on.
    const std::uintptr_t value = bus().nextHandle_;
    bus().nextHandle_ += 0x10;
    bus().sessions_[value] = index;
    return reinterpret_cast<FT_HANDLE>(value);
}

// OpenAt refuses a bridge that is already open, so the first match is its one session. A bridge
// without a session gives null.
FT_HANDLE BusAccess::HandleOf(std::size_t index) {
    for (const auto& session : bus().sessions_) {
        if (session.second == index) return reinterpret_cast<FT_HANDLE>(session.first);
    }
    return nullptr;
}

FT_STATUS BusAccess::OpenAt(std::size_t index, FT_HANDLE* handle) {
    Bridge& bridge = At(index);
    if (!bridge.openable || bridge.open) return FT_DEVICE_NOT_OPENED;
    // Asked only after the local checks, so an open refused by them never takes a hold that nobody
    // would release.
    if (!bus().HoldLocked(index)) return FT_DEVICE_NOT_OPENED;
    bridge.open = true;
    bridge.readTimeoutMs = 0;
    bridge.writeTimeoutMs = 0;
    bridge.latencyMs = 16;
    bridge.pendingReply.clear();
    bridge.line.Drop();
    bridge.line.RestartTimer(Begin(bridge));
    *handle = NewSession(index);
    return FT_OK;
}

// An unknown handle is ignored. Timeouts and latency stay on the bridge until the next OpenAt
// resets them.
void BusAccess::Close(FT_HANDLE handle) {
    std::size_t index = 0;
    Bridge* bridge = Lookup(handle, &index);
    if (bridge == nullptr) return;
    bridge->open = false;
    bus().sessions_.erase(reinterpret_cast<std::uintptr_t>(handle));
    if (bus().holds_) bus().holds_->Release(index);
}

// --- The device list ---------------------------------------------------------

// Whether FT_CreateDeviceInfoList shows bridge `index` as open.
bool BusAccess::InUse(const Bridge& bridge, std::size_t index) {
    // The holds are asked only about a bridge that is closed in this process.
    return bridge.open || (bus().holds_ && bus().holds_->HeldElsewhere(index, bridge.serialNumber));
}

std::size_t BusAccess::TakeDeviceList() {
    auto& list = bus().deviceInfo_;
    list.clear();
    bus().deviceInfoTaken_ = true;
    for (std::size_t i = 0; i < BridgeCount(); ++i) {
        const Bridge& bridge = At(i);
        // The entries are copies, so later opens or changes show only after the list is taken
        // again. The ID holds the vendor in the upper half and the product in the lower: 0x0403
        // and 0x6001 give 0x04036001.
        list.push_back({InUse(bridge, i) ? FT_FLAGS_OPENED : 0u, bridge.type,
                        static_cast<uint32_t>(bridge.vendorId) << 16 | bridge.productId,
                        bridge.locationId, bridge.serialNumber, bridge.description, HandleOf(i)});
    }
    return list.size();
}

bool BusAccess::DeviceListTaken() { return bus().deviceInfoTaken_; }

// The pointer is good only until the list is next taken or cleared.
const Bus::DeviceInfo* BusAccess::Listed(std::size_t index) {
    const auto& list = bus().deviceInfo_;
    return index < list.size() ? &list[index] : nullptr;
}

// --- The line ----------------------------------------------------------------

bool BusAccess::TakeWithheldAnswer() {
    const bool withheld = bus().withholdAnswer_;
    bus().withholdAnswer_ = false;
    return withheld;
}

void BusAccess::Write(Bridge& bridge, const uint8_t* bytes, uint32_t length) {
    // One USB frame carries the bytes to the chip, the line takes them to the
    // module one by one, and the module answers what they complete once the
    // last of them is in.
    LineModel& model = bridge.line;
    model.Sync(bridge.pendingReply.size());
    const ModelNs atChip = Begin(bridge) + kUsbFrameNs;
    ++model.writes;
    ModelNs lastIn = atChip;
    // Each call returns when that byte is in, and the last value is kept. An empty write leaves
    // lastIn at atChip.
    for (uint32_t i = 0; i < length; ++i) lastIn = model.ToModule(atChip);
    std::vector<uint8_t> answer;
    if (!bridge.scriptedReplies.empty()) {
        if (length > 0)
            bridge.module.received.insert(bridge.module.received.end(), bytes, bytes + length);
        answer = std::move(bridge.scriptedReplies.front());
        bridge.scriptedReplies.pop_front();
    } else {
        // The firmware may call Bus::ModuleWrote from inside this call, which is how the withheld
        // flag can be set by the time it returns.
        bridge.module.Receive(bytes, length, answer);
        // The flag is tested first so that it is reset even for a silent bridge; otherwise it
        // could swallow the answer to a later write.
        if (TakeWithheldAnswer() || bridge.silent) answer.clear();
    }
    model.FromModule(lastIn + model.processingNs, answer.size(), bridge.latencyMs);
    bridge.pendingReply.insert(bridge.pendingReply.end(), answer.begin(), answer.end());
    // The host is free once the bytes reach the chip. The answer arrives later, and Read does the
    // waiting for it.
    End(bridge, atChip);
}

uint32_t BusAccess::Read(Bridge& bridge, uint8_t* buffer, uint32_t length) {
    LineModel& model = bridge.line;
    model.Sync(bridge.pendingReply.size());
    const ModelNs start = Begin(bridge);
    const ModelNs deadline = start + static_cast<ModelNs>(bridge.readTimeoutMs) * 1000000u;
    // Bytes count that reach the host by the deadline; timeout 0 is
    // no limit, where a real read would hang, so it takes what has come.
    std::size_t take = std::min<std::size_t>(length, bridge.pendingReply.size());
    // hostNs runs parallel to pendingReply. With a start at 10 ms, a timeout of 5 ms and bytes due
    // at 12, 14 and 17 ms, a read of 4 takes two bytes and ends at the 15 ms deadline, while a
    // read of 2 ends at 14 ms.
    if (bridge.readTimeoutMs > 0) {
        std::size_t came = 0;
        while (came < take && model.hostNs[came] <= deadline) ++came;
        take = came;
    }
    // Bytes may have come before the read began, and the end must not fall before the start.
    ModelNs end = take > 0 ? std::max(start, model.hostNs[take - 1]) : start;
    if (take < length && bridge.readTimeoutMs > 0) end = deadline;
    std::copy_n(bridge.pendingReply.begin(), take, buffer);
    const auto taken = static_cast<std::ptrdiff_t>(take);
    bridge.pendingReply.erase(bridge.pendingReply.begin(), bridge.pendingReply.begin() + taken);
    // Drops as many arrival times as bytes were just erased, to keep the two queues in step.
    model.Consume(take);
    End(bridge, end);
    return static_cast<uint32_t>(take);
}

void BusAccess::SetLatencyTimer(Bridge& bridge, uint8_t milliseconds) {
    // 0 is below the chip's range; like libftdi, take the lowest it accepts.
    bridge.latencyMs = milliseconds == 0 ? 1 : milliseconds;
    // Only the timer restarts here; without a call to End, the operation takes no modeled time.
    bridge.line.RestartTimer(Begin(bridge));
}

void BusAccess::ResetPort(Bridge& bridge) {
    // The chip re-enumerates: what it held for the host is gone, the
    // settings made through the handle stay.
    ++bridge.portResets;
    bridge.pendingReply.clear();
    bridge.line.Drop();
    bridge.line.RestartTimer(Begin(bridge));
}

void BusAccess::PurgeReceived(Bridge& bridge) {
    // What the module has sent by now goes, the byte on the wire with it;
    // what it sends later comes afterwards.
    LineModel& model = bridge.line;
    model.Sync(bridge.pendingReply.size());
    const ModelNs now = Begin(bridge);
    const std::size_t gone = model.DropSent(now);
    // DropSent tells how many bytes went from the line's record, and the same number leaves the
    // front of the queue.
    bridge.pendingReply.erase(bridge.pendingReply.begin(),
                              bridge.pendingReply.begin() + static_cast<std::ptrdiff_t>(gone));
    End(bridge, now);
}

void BusAccess::Sleep(uint32_t milliseconds) {
    // Moves the calling thread's clock but no bridge's, so a bridge stays free for other threads
    // meanwhile.
    Reach(CallerNow() + static_cast<ModelNs>(milliseconds) * 1000000u);
    bus().log_.push_back("Sleep(" + std::to_string(milliseconds) + ")");
}

// --- Clocks ------------------------------------------------------------------

// A thread other than the main one starts from the main thread's time at its
// first call after a Clear.
ModelNs& BusAccess::CallerNow() {
    Bus& b = bus();
    const std::thread::id self = std::this_thread::get_id();
    // A default-constructed ID means that no thread has claimed the main role yet, so the first
    // caller takes it.
    if (b.mainThread_ == std::thread::id()) b.mainThread_ = self;
    if (self == b.mainThread_) return b.mainNowNs_;
    thread_local struct {
        uint64_t generation = 0;
        ModelNs nowNs = 0;
    } clock;
    // The thread's own generation starts at 0 and the bus's at 1, so the first call always copies
    // the main thread's time. ClearLocked raises the bus's number, which forces a new copy after
    // each clear.
    if (clock.generation != b.generation_) clock = {b.generation_, b.mainNowNs_};
    return clock.nowNs;
}

ModelNs BusAccess::Begin(const Bridge& bridge) {
    // A thread at 5 ms that uses a bridge busy until 8 ms starts at 8 ms.
    return std::max(CallerNow(), bridge.line.clockNs);
}

void BusAccess::End(Bridge& bridge, ModelNs endNs) {
    bridge.line.clockNs = endNs;
    Reach(endNs);
}

void BusAccess::Reach(ModelNs endNs) {
    CallerNow() = endNs;
    // Threads advance separately, so one may finish behind another: if the bus has reached 20 ms,
    // an end at 12 ms leaves it there.
    bus().latestNs_ = std::max(bus().latestNs_, endNs);
}

}  // namespace morlix::emu

// How the D2XX calls of the emulated bus (d2xx_emulator.cpp) reach it, and
// what each does to a bridge in modeled time: under the bus's one lock,
// through handles that name its bridges, with the calls' log, the faults a
// test has armed, each thread's clock and each bridge's line model (the rules
// are in line_model.h). Private to the emulator.
#ifndef MORLIX_EMULATOR_BUS_ACCESS_H
#define MORLIX_EMULATOR_BUS_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "morlix/emulator/bus.h"

namespace morlix::emu {

// Each D2XX call holds Enter()'s lock for its whole call; every other member
// expects it held.
class BusAccess {
  public:
    // Locks the bus; a bus that nobody has set up becomes the default first.
    static std::unique_lock<std::mutex> Enter();
    // The status of an armed FailCall for `function`, consuming one use.
    static bool Injected(const char* function, FT_STATUS& status);
    // Logs a call's line, with its status when that is not FT_OK; returns it.
    static FT_STATUS Log(std::string line, FT_STATUS status);

    static std::size_t BridgeCount();
    static Bridge& At(std::size_t index);
    // The bridge of a live handle, or null; its index into `index` when that
    // is not null. Looks the value up only.
    static Bridge* Lookup(FT_HANDLE handle, std::size_t* index);
    // The bridge index of a handle as the log shows it, "?" for none.
    static std::string Name(FT_HANDLE handle);

    // Opens bridge `index` as FT_Open does: D2XX defaults, nothing pending.
    // Another program's hold refuses it as a real bridge's owner does.
    static FT_STATUS OpenAt(std::size_t index, FT_HANDLE* handle);
    // Ends the session of `handle`, a live one, and lets its bridge go.
    static void Close(FT_HANDLE handle);

    // Takes the device list afresh, as FT_CreateDeviceInfoList; its count.
    static std::size_t TakeDeviceList();
    // Whether a device list has been taken since the last Clear.
    static bool DeviceListTaken();
    // Entry `index` of the latest device list; null past its end.
    static const Bus::DeviceInfo* Listed(std::size_t index);

    // The host writes `length` bytes: one USB frame takes them to the chip,
    // the line to the module, and what they complete is answered.
    static void Write(Bridge& bridge, const uint8_t* bytes, uint32_t length);
    // The host reads at most `length` bytes into `buffer`, as many as reach it
    // by the read timeout; their count.
    static uint32_t Read(Bridge& bridge, uint8_t* buffer, uint32_t length);
    // FT_SetLatencyTimer: the timer's new period, counted from now.
    static void SetLatencyTimer(Bridge& bridge, uint8_t milliseconds);
    // FT_ResetPort: the chip re-enumerates.
    static void ResetPort(Bridge& bridge);
    // FT_Purge of the receive side.
    static void PurgeReceived(Bridge& bridge);
    // PlatformSleepMs: the calling thread's clock moves on.
    static void Sleep(uint32_t milliseconds);

  private:
    static Bus& bus() { return Bus::Get(); }
    static FT_HANDLE NewSession(std::size_t index);
    static FT_HANDLE HandleOf(std::size_t index);
    static bool InUse(const Bridge& bridge, std::size_t index);
    static bool TakeWithheldAnswer();

    // The calling thread's clock (see bus.h).
    static ModelNs& CallerNow();
    // A call on `bridge` starts once both the caller and the bridge are free...
    static ModelNs Begin(const Bridge& bridge);
    // ...and leaves both at its end.
    static void End(Bridge& bridge, ModelNs endNs);
    static void Reach(ModelNs endNs);
};

}  // namespace morlix::emu

#endif  // MORLIX_EMULATOR_BUS_ACCESS_H

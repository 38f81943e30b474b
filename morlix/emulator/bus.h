/// \file
/// The emulated bus: the FTDI bridges on it, each with the firmware of its
/// master module (morlix/emulator/module_firmware.h) and the timing of its
/// line (morlix/emulator/line_model.h), what a test sets up and inspects, and
/// the one lock under which the D2XX calls reach it.
///
/// Each bridge keeps its own timeline, and each thread its own clock: a call
/// starts when both the calling thread and the bridge are free, so bridges
/// driven from several threads at once overlap as real ones do, while one
/// thread asking them in turn waits for each. The thread that last cleared the
/// bus (else the first to call) is the main one; another thread starts from the
/// main thread's time at its first call, as one it has just started would.
///
/// A program that sets up no bus of its own (it never calls Bus::Clear, Attach
/// or Load) finds the default bus of DefaultBusState() at its first D2XX call:
/// two bridges with masters and children, the same bus that the emulated tools
/// start from. Tests set up their own bus with Bus::Clear and Attach.
///
/// Threads: every D2XX call and every Bus member function takes the bus's one
/// lock, so calls on different handles may come from different threads. The
/// references that Bus::bridge and Attach hand out are not guarded: change a
/// bridge or its firmware through them only while no other thread is inside a
/// D2XX call.
#ifndef MORLIX_EMULATOR_BUS_H
#define MORLIX_EMULATOR_BUS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morlix/emulator/bus_state.h"
#include "morlix/emulator/line_model.h"
#include "morlix/emulator/module_firmware.h"
#include "morlix/platform/d2xx.h"

namespace morlix::emu {

/// Names the module whose write a change listener hears about, and the write.
struct ChangedModule {
    std::size_t bridge = 0;  ///< bridge index
    int child = -1;          ///< index into BridgeState::children, -1 for the master
    /// The write's command code: 4 (the ID), 7 (the aux byte) or 9 (the
    /// settings, all 12 bytes).
    uint8_t command = 0;
    /// The read timeout that the host set on the bridge, in ms: how long it
    /// waits for this write's answer; 0 for no limit.
    uint32_t answerWithinMs = 0;
    /// Set to false by the listener, together with returning false, when the
    /// module is to give no answer at all, as one that is busy: the host's read
    /// then runs into its timeout. Left true, a write not kept is answered
    /// kStatusFailed.
    bool answers = true;
};

/// Holds bridges for one program at a time when several programs share one
/// emulated bus, as a real bridge is held by the program that opened it. The
/// bus calls it inside the D2XX calls, with the bus locked: it must not call
/// the Bus or D2XX. Without one set, a bridge is held within this process only.
class BridgeHolds {
  public:
    virtual ~BridgeHolds() = default;
    /// FT_Open or FT_OpenEx is about to open bridge `index`, which is closed
    /// in this process. Returns false when another program holds it or it
    /// cannot be held; the open then fails with FT_DEVICE_NOT_OPENED. On true
    /// the bridge is held until Release. `state` comes with the bridge as the
    /// bus has it; what the hook leaves in it is what its modules keep from
    /// now on (another program may have written them meanwhile), provided its
    /// children sit on the same ports in the same order.
    virtual bool Hold(std::size_t index, BridgeState& state) = 0;
    /// Bridge `index`, held since Hold, is closed (FT_Close, Clear or Load).
    virtual void Release(std::size_t index) = 0;
    /// Whether another program holds bridge `index`, with serial number
    /// `serialNumber`, now; asked for FT_CreateDeviceInfoList's flags of a
    /// bridge closed in this process.
    virtual bool HeldElsewhere(std::size_t index, const std::string& serialNumber) = 0;
};

constexpr uint16_t kVendorId = 0x0403;   ///< USB vendor ID of every emulated bridge
constexpr uint16_t kProductId = 0x6001;  ///< USB product ID of every emulated bridge

/// One FTDI bridge on the bus with its module behind it.
class Bridge {
  public:
    /// A closed, openable bridge whose module has ID `moduleId`.
    explicit Bridge(uint8_t moduleId) : module(moduleId) {}

    /// The next replies come as these raw bytes instead of the firmware's
    /// answer, one entry per write; the firmware then does not see the request
    /// (it still lands in module.received).
    void ReplyWith(std::vector<uint8_t> raw) { scriptedReplies.push_back(std::move(raw)); }

    /// The master module behind the bridge.
    ModuleFirmware module;
    // What FT_GetDeviceInfoDetail reports and FT_OpenEx matches. Attach gives
    // bridge i the serial number "MLX" and i + 1 in five digits, and the
    // location of bus 1 + i / 15, port i % 15 + 1 (0x01100000 for bridge 0).
    std::string serialNumber;                       ///< USB serial number
    std::string description = kDefaultDescription;  ///< USB product string
    uint32_t locationId = 0;                        ///< location ID, encoded as in d2xx.h
    uint16_t vendorId = kVendorId;                  ///< USB vendor ID
    uint16_t productId = kProductId;                ///< USB product ID
    FT_DEVICE type = FT_DEVICE_232R;                ///< chip type that the device info reports
    /// When false, FT_Open on this index fails with FT_DEVICE_NOT_OPENED.
    bool openable = true;
    bool silent = false;  ///< the module takes every request and never answers
    LineModel line;       ///< line settings and timeline (rules in line_model.h)
    /// Raw replies queued by ReplyWith, oldest first.
    std::deque<std::vector<uint8_t>> scriptedReplies;
    // Device state as the host last set it. FT_Open sets the D2XX defaults
    // and empties pendingReply; FT_ResetPort empties it too.
    /// Whether the host holds the bridge open.
    bool open = false;
    /// Read timeout in ms as the host set it; 0: no limit.
    uint32_t readTimeoutMs = 0;
    /// Write timeout in ms as the host set it; 0: no limit.
    uint32_t writeTimeoutMs = 0;
    /// Latency timer in ms; FT_SetLatencyTimer(h, 0) leaves 1, the lowest the chip takes.
    uint8_t latencyMs = 16;
    /// Number of FT_ResetPort calls.
    int portResets = 0;
    /// Bytes the module has sent that the host has not read yet.
    std::deque<uint8_t> pendingReply;
};

/// The process-wide emulated bus behind the D2XX calls.
class Bus {
  public:
    /// Hears each write that a module on the bus takes, with the whole bus's
    /// state just after it and the module that took it. It runs inside the D2XX
    /// call, with the bus locked: it must not call the Bus or D2XX. It returns
    /// whether the write is kept; on false the module undoes it and answers
    /// kStatusFailed, as a module whose memory failed would, or not at all
    /// when the listener cleared ChangedModule::answers.
    using ChangeListener = std::function<bool(const BusState&, ChangedModule&)>;

    /// The one bus of the process.
    static Bus& Get();

    /// Back to an empty bus: no bridges, no handles, no faults, empty log,
    /// clock 0. The change listener stays.
    void Clear();
    /// Clear, then attaches the bridges of `state` in order, with their serial
    /// numbers, descriptions, modules and children.
    void Load(const BusState& state);
    /// Load(DefaultBusState()).
    void LoadDefault();
    /// The state of every bridge and child as Load takes it.
    BusState Snapshot();
    /// Replaces the change listener; null removes it.
    void SetChangeListener(ChangeListener listener);
    /// Replaces the bridge holds; null removes them. Like the change listener
    /// they stay across Clear and Load, which release the bridges held open.
    void SetBridgeHolds(std::shared_ptr<BridgeHolds> holds);

    /// Attaches a bridge whose module has ID `moduleId` at the next index;
    /// the reference stays valid until Clear.
    Bridge& Attach(uint8_t moduleId = 1, bool openable = true);
    /// The bridge at `index`; throws std::out_of_range past the last.
    Bridge& bridge(std::size_t index);
    /// Number of bridges attached.
    std::size_t BridgeCount();

    /// The next `times` calls of `function` (such as "FT_Write"), or all of them
    /// with times -1, return `status` and do nothing else: no argument is
    /// checked or written, but the call is logged with its result.
    void FailCall(const std::string& function, FT_STATUS status, int times = 1);

    /// A copy of the log: one line per D2XX call, oldest first, with the bridge
    /// index for a handle and each failing result:
    ///   "FT_ListDevices", "FT_Open(1)", "FT_Open(0)=3", "FT_SetTimeouts(1,2000,2000)",
    ///   "FT_SetLatencyTimer(1,0)", "FT_Write(1,04 07)", "FT_Read(1,2)=>1",
    ///   "FT_ResetPort(1)", "FT_Purge(1,3)", "FT_Close(1)", "Sleep(300)",
    ///   "FT_CreateDeviceInfoList=>2", "FT_GetDeviceInfoDetail(0)",
    ///   "FT_OpenEx(serial:MLX00002)=>1", "FT_OpenEx(description:Morlix USB bridge)=>0",
    ///   "FT_OpenEx(location:0x01200000)=>1", "FT_OpenEx(serial:X)=2".
    /// A call with an unknown handle shows "?" as its index. FT_Read shows the
    /// count asked for and, after "=>", the count returned (only on FT_OK);
    /// FT_CreateDeviceInfoList the count and FT_OpenEx the index it opened.
    /// FT_Write shows the bytes in upper-case hex.
    std::vector<std::string> Log();
    /// Empties the log.
    void ClearLog();
    /// Log lines that start with `prefix`, such as "FT_Write".
    std::vector<std::string> LogOf(const std::string& prefix);

    /// Number of handles open now.
    int OpenHandles();
    /// The latest moment the bus has reached in modeled time, in whole
    /// milliseconds: the end of the latest call on any bridge or sleep on any
    /// thread. On one thread that is the time the program has waited since Clear.
    uint64_t NowMs();
    /// The same in nanoseconds.
    ModelNs NowNs();

  private:
    friend class BusAccess;  // the D2XX calls' way in (bus_access.h)
    Bus() = default;
    /// The members below are guarded by mutex_; the *Locked helpers expect it held.
    void ClearLocked();
    Bridge& AttachLocked(uint8_t moduleId, bool openable);
    void LoadLocked(const BusState& state);
    BusState SnapshotLocked() const;
    /// Before the first use, a bus that nobody has set up becomes the default.
    void SetUpLocked();
    bool ModuleWrote(ModuleFirmware& module);
    /// Whether bridge `index`, about to open, may be held for this program;
    /// its modules then take what the holds hand back.
    bool HoldLocked(std::size_t index);

    /// Entry of the latest FT_CreateDeviceInfoList snapshot.
    struct DeviceInfo {
        uint32_t flags;
        FT_DEVICE type;
        uint32_t id;
        uint32_t locationId;
        std::string serialNumber;
        std::string description;
        FT_HANDLE handle;
    };

    std::mutex mutex_;
    bool setUp_ = false;
    std::vector<std::unique_ptr<Bridge>> bridges_;
    std::vector<std::string> log_;
    std::map<std::string, std::pair<FT_STATUS, int>> faults_;
    // Live handles by value, each naming a bridge index. A handle is a token,
    // never an address: values are not reused, even across Clear, so a stale
    // handle can never alias a later session.
    std::map<std::uintptr_t, std::size_t> sessions_;
    std::uintptr_t nextHandle_ = 0x1000;
    // Clocks (see the top of this file): the main thread's, the latest on the
    // bus, and the generation that tells a thread's clock from an earlier session's.
    std::thread::id mainThread_;
    ModelNs mainNowNs_ = 0;
    ModelNs latestNs_ = 0;
    uint64_t generation_ = 1;
    std::vector<DeviceInfo> deviceInfo_;
    bool deviceInfoTaken_ = false;  // since the last Clear
    ChangeListener changeListener_;
    std::shared_ptr<BridgeHolds> holds_;
    // Set by a write whose listener asked for no answer; FT_Write takes it.
    bool withholdAnswer_ = false;
};

}  // namespace morlix::emu

#endif  // MORLIX_EMULATOR_BUS_H

/// \file
/// The emulated bus: a test double of FTDI bridges with Morlix modules behind
/// them. It implements morlix/platform/d2xx.h, so a program linked with this
/// library (target morlix::emulator) instead of a hardware backend talks to
/// emulated modules. Included as "morlix/emulator/emulator.h".
///
/// The firmware here reads the byte stream as a real module does. It shares no
/// framing code with the module library on purpose: a fault in one must not be
/// hidden by the same fault in the other.
///
/// Time is virtual and modeled: nothing really waits, yet every call takes the
/// time it would take on hardware, so tests can check waits without spending
/// them and benchmarks can tell what a user would wait for. The rules, kept in
/// LineModel below and the D2XX entry points that call it, each with where it
/// comes from:
///   - FT_Write hands its bytes to the chip in one USB transfer of one 1 ms
///     frame and returns then (USB full speed, whose frames are 1 ms; that a
///     transfer takes exactly one frame is this model's own simplification).
///     The chip sends them to the module at the line rate, one byte after the
///     other (10 bits a byte at 9600 baud by default, 8N1, the D2XX
///     programmer's guide's defaults after opening; none for a bridge whose
///     module side is a FIFO).
///   - The module answers a request once its last byte has come, after its
///     processing time (0 by default: this model's choice), and its reply
///     crosses the line back at the same rate (the module protocol: a master
///     knows each request's length and answers when it is complete).
///   - The latency timer, as FTDI's application note on data throughput,
///     latency and handshaking describes it: the chip hands what it holds to
///     the host when it holds 62 data bytes (a 64-byte packet with its 2
///     status bytes), or when the timer runs out. The timer counts from the
///     last time the chip sent anything to the host and restarts at each send;
///     when it runs out with no data held, the chip sends the 2 status bytes
///     alone, which restarts it too. So while nothing fills a packet the chip
///     sends on a steady beat, one timer period apart, and a reply's last byte
///     waits from 0 to one period for the next beat, whatever the reply's
///     length. The host has a packet one 1 ms frame after it was sent (this
///     model's simplification, as for writes).
///   - The timer's period is 16 ms from FT_Open (the guide's default), then
///     what FT_SetLatencyTimer set: 1 to 255 as the application note gives
///     the range; 0, which no document gives, counts as 1, the lowest, as our
///     libftdi backend passes it. FT_Open, FT_SetLatencyTimer and FT_ResetPort
///     restart the timer at the moment of the call (this model's choice: a
///     real chip's beat at that moment is not documented).
///   - FT_Read returns at the moment its last byte reaches the host, or at its
///     timeout with the bytes that came by then (timeout 0: at once with what
///     has come), as the guide describes the read timeout.
///   - Control calls (listing, open, close, timeouts, latency, port reset,
///     purge) take no time; PlatformSleepMs takes what it is given. FT_Purge
///     drops the reply bytes the module has begun to send; those it sends
///     later (a module still working on its answer) come as they would have.
///
/// What the model leaves out, so that a figure from it is no more than the
/// serial line, the latency timer and the frames above:
///   - USB control transfers: the device list, FT_Open, FT_SetTimeouts,
///     FT_SetLatencyTimer, FT_Purge, FT_ResetPort and FT_Close each take
///     control requests on hardware, whose time no document at hand gives;
///     here they take none. Enumeration, the time a plugged or reset bridge
///     takes before a program can open it, is left out with them.
///   - The master-to-child hop: a child's request reaches it through its
///     master's port, which costs line time and the child's own answering
///     time on hardware. Here the master answers a forwarding request at once
///     with its children's replies, so a child costs only the bytes the
///     forwarding request and reply carry over the USB bridge's line.
///   - Errors on the line, flow control, and other traffic sharing the USB.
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
#ifndef MORLIX_EMULATOR_EMULATOR_H
#define MORLIX_EMULATOR_EMULATOR_H

#include <array>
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

#include "morlix/platform/d2xx.h"

/// The emulated bus, its bridges and their module firmware.
namespace emu {

/// How a child module answers wrongly inside a forwarding reply.
enum class ChildFault {
    None,         ///< Answers correctly.
    WrongLength,  ///< One data byte more than the request asks for, sum still right.
    BadChecksum,  ///< The reply frame's last byte is off by one.
    BadStatus,    ///< The status byte is 'e' instead of 'd'.
    Missing,      ///< No sub-reply at all: the request never reaches the child.
    /// The header gives the reply frame's true length, but the frame's last byte
    /// and everything after it (later sub-replies, the master's status byte) are
    /// lost on the line; the child and those after it still execute. A sound
    /// reply frame ends in its status, so the cut reply still ends in 'd'.
    CutShort,
};

/// Status the firmware answers a command it carried out with.
constexpr uint8_t kStatusOk = 'd';
/// Status of SetModuleId(255).
constexpr uint8_t kStatusRefused = 'r';
/// Status of a command code outside 0 to 10.
constexpr uint8_t kStatusUnknownCommand = '?';
/// Status of a child request whose sum is wrong.
constexpr uint8_t kStatusBadChecksum = 'c';
/// Status of a child with ChildFault::BadStatus.
constexpr uint8_t kStatusFailed = 'e';
/// Status of a child frame too long or short for its command.
constexpr uint8_t kStatusBadLength = 'l';

/// Firmware of one module. As a master it answers master frames from the byte
/// stream (no length field: it knows each command's request length) and carries
/// forwarding requests to its children; as a child it answers child frames.
class ModuleFirmware {
  public:
    /// A module with ID `moduleId`, aux byte 0, zero settings and no children.
    explicit ModuleFirmware(uint8_t moduleId = 1);

    /// Feeds bytes written by the host; appends every complete reply to `out`.
    /// A request split across calls is answered once its last byte has come.
    void Receive(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out);

    /// Answers one child request frame (checksummed as a child's always is)
    /// with a child reply frame, honouring `fault`.
    std::vector<uint8_t> AnswerChildFrame(const uint8_t* frame, std::size_t length);

    /// Adds a child on `port` with `childId`; the reference stays valid. The
    /// child inherits this module's write listener.
    ModuleFirmware& AddChild(uint8_t port, uint8_t childId);
    /// The child at `port` with `childId`; null when none sits there.
    ModuleFirmware* FindChild(uint8_t port, uint8_t childId);
    /// The children as (port, firmware), in the order they were added.
    const std::vector<std::pair<uint8_t, std::unique_ptr<ModuleFirmware>>>& Children() const {
        return children_;
    }

    /// Called with this module as soon as it has taken a write that changes
    /// what it keeps (SetModuleId, WriteAuxByte, WriteSettings answered 'd'),
    /// before its reply goes out; never for a write it refuses or fails
    /// (ChildFault::BadStatus). When the listener returns false (its memory
    /// could not keep the write), the module undoes the write and answers
    /// kStatusFailed instead. Sets the listener of this module and of every
    /// child it has; null removes it.
    void SetWriteListener(std::function<bool(ModuleFirmware&)> listener);

    /// The module ID, as GetModuleId reads it and SetModuleId sets it.
    uint8_t id;
    /// The byte of commands 6 and 7.
    uint8_t auxByte = 0;
    /// The 12-byte record of commands 9 and 10.
    uint8_t settings[12] = {};
    /// How this module answers as a child.
    ChildFault fault = ChildFault::None;
    /// Every byte received, in order.
    std::vector<uint8_t> received;
    /// The commands executed, in order.
    std::vector<uint8_t> commands;

  private:
    // Length of the request at the head of pending_: 0 while it is incomplete,
    // kUnknownLength for a code whose length the firmware cannot know.
    static constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);
    std::size_t PendingRequestLength() const;
    // Runs one command with its request data; appends the reply data to
    // `reply` and returns the status byte.
    uint8_t Execute(uint8_t command, const uint8_t* data, std::size_t length,
                    std::vector<uint8_t>& reply);
    void Forward(const uint8_t* request, std::size_t length, std::vector<uint8_t>& out);

    // Runs a command; a write the listener does not keep is undone and fails.
    uint8_t ExecuteKept(uint8_t command, const uint8_t* data, std::size_t length,
                        std::vector<uint8_t>& reply);

    std::vector<uint8_t> pending_;
    std::vector<std::pair<uint8_t, std::unique_ptr<ModuleFirmware>>> children_;
    std::function<bool(ModuleFirmware&)> writeListener_;
};

/// Modeled time in nanoseconds since the bus was last cleared.
using ModelNs = uint64_t;

/// One USB frame: the least a USB transfer costs.
constexpr ModelNs kUsbFrameNs = 1000000;
/// Bytes the chip gathers before it hands a packet to the host without waiting
/// for its latency timer (64-byte packets, 2 of them status).
constexpr std::size_t kChipPacketBytes = 62;

/// The timing of one bridge: its line settings and its timeline (see the rules
/// at the top of this file). Settings stay across FT_Open, as the wiring does.
class LineModel {
  public:
    uint32_t baud = 9600;       ///< line rate; 0 counts as no line time
    uint32_t bitsPerByte = 10;  ///< 8N1: start bit, 8 data bits, stop bit
    bool fifo = false;          ///< module side is a FIFO: bytes take no line time
    ModelNs processingNs = 0;   ///< the module's time between a request and its answer

    /// Time one byte takes on the line.
    ModelNs ByteNs() const;

    /// The chip has a byte for the module at `atChip`; returns when it has
    /// reached the module, after the bytes before it.
    ModelNs ToModule(ModelNs atChip);
    /// The module starts sending `count` bytes at `ready`, with the latency
    /// timer at `latencyMs`; the times at which each reaches the host are
    /// appended to hostNs.
    void FromModule(ModelNs ready, std::size_t count, uint8_t latencyMs);
    /// The latency timer starts counting again at `nowNs` (FT_Open,
    /// FT_SetLatencyTimer, FT_ResetPort).
    void RestartTimer(ModelNs nowNs);
    /// Matches hostNs to the `pending` bytes the host has not read: bytes put
    /// there by hand are at the host already.
    void Sync(std::size_t pending);
    /// The chip drops what it held for the host (FT_Open, FT_ResetPort).
    void Drop();
    /// The host has read the oldest `count` pending bytes.
    void Consume(std::size_t count);
    /// FT_Purge: forgets the leading bytes that the module has begun to send
    /// by `nowNs` (on the line, in the chip or at the host) and returns their
    /// count, for the caller to drop from Bridge::pendingReply. Bytes the
    /// module sends later still come at their time.
    std::size_t DropSent(ModelNs nowNs);

    /// End of the latest call on this bridge.
    ModelNs clockNs = 0;
    uint64_t bytesToModule = 0;    ///< bytes the line has carried to the module since Attach
    uint64_t bytesFromModule = 0;  ///< bytes the module has sent back since Attach
    uint64_t writes = 0;           ///< FT_Write calls that reached the bridge since Attach
    /// When each byte waiting for the host reaches it, oldest first; the tail
    /// of Bridge::pendingReply.
    std::deque<ModelNs> hostNs;

  private:
    ModelNs toModuleFreeNs_ = 0;    // the line towards the module is busy until then
    ModelNs fromModuleFreeNs_ = 0;  // the line from the module is busy until then
    ModelNs timerStartNs_ = 0;      // the latency timer's last restart: the chip's last send
    ModelNs packetFirstNs_ = 0;     // when the first byte the chip holds reached it
    std::deque<ModelNs> sentNs_;    // when the module began sending each byte of hostNs
    std::size_t packetBytes_ = 0;   // bytes the chip holds for the host; 0 when none
    // When the timer runs out next at or after `atNs`.
    ModelNs NextExpiry(ModelNs atNs, ModelNs periodNs) const;
};

/// What a module keeps across power cycles: its ID, aux byte and settings.
struct ModuleState {
    uint8_t id = 1;                      ///< module ID, 0 to 254
    uint8_t auxByte = 0;                 ///< the auxiliary byte
    std::array<uint8_t, 12> settings{};  ///< the settings record, as commands 9 and 10 carry it
};

/// A child module and the port of its master that it sits on.
struct ChildState {
    uint8_t port = 1;    ///< the master's port it sits on
    ModuleState module;  ///< what it keeps
};

/// One bridge as it is kept between runs: its USB strings, its master and the
/// master's children (in the order they were attached).
struct BridgeState {
    std::string serialNumber;          ///< USB serial number
    std::string description;           ///< USB product string
    ModuleState master;                ///< the master behind the bridge
    std::vector<ChildState> children;  ///< the master's children, in attach order
};

/// A whole bus, bridge index order.
struct BusState {
    std::vector<BridgeState> bridges;  ///< in bridge index order
};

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

/// The bus that programs and the emulated tools start from:
///   bridge 0: serial "MLX00001", master ID 1, children on port 1 ID 5,
///             port 2 ID 5 and port 2 ID 12;
///   bridge 1: serial "MLX00002", master ID 2, a child on port 1 ID 3.
/// Both have the description kDefaultDescription; aux bytes and settings are 0.
BusState DefaultBusState();

/// Description (USB product string) of the bridges that Attach adds.
constexpr const char* kDefaultDescription = "Morlix USB bridge";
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
    LineModel line;       ///< line settings and timeline (the model's rules are above)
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
    friend class BusAccess;  // the D2XX entry points
    Bus() = default;
    /// The members below are guarded by mutex_; the *Locked helpers expect it held.
    void ClearLocked();
    Bridge& AttachLocked(uint8_t moduleId, bool openable);
    void LoadLocked(const BusState& state);
    BusState SnapshotLocked() const;
    /// Before the first use, a bus that nobody has set up becomes the default.
    void SetUpLocked();
    bool ModuleWrote(ModuleFirmware& module);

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

}  // namespace emu

#endif  // MORLIX_EMULATOR_EMULATOR_H

/// \file
/// The timing of an emulated bridge: the serial line between the chip and its
/// module, the chip's latency timer and USB's frames.
///
/// Time is virtual and modeled: nothing really waits, yet every call takes the
/// time it would take on hardware, so tests can check waits without spending
/// them and benchmarks can tell what a user would wait for. The rules, kept in
/// LineModel below and the D2XX calls that use it (d2xx_emulator.cpp), each
/// with where it comes from:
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
#ifndef MORLIX_EMULATOR_LINE_MODEL_H
#define MORLIX_EMULATOR_LINE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <deque>

namespace morlix::emu {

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

}  // namespace morlix::emu

#endif  // MORLIX_EMULATOR_LINE_MODEL_H

// The USB master: a ControlModule whose own frames go straight to an FTDI
// bridge through the D2XX layer (platform/d2xx.h), and which carries its
// children's frames in batched forwarding requests (command 8).
//
// The master frame on the line has no length field, address or checksum: the
// command byte and its data go out in one write, and the reply data and the
// status byte come back in one read of the length the command expects.
#ifndef MORLIX_MASTER_MORLIX_H
#define MORLIX_MASTER_MORLIX_H

#include <cstdint>

#include "morlix/module/control_module.h"
#include "morlix/platform/d2xx.h"

// Size of the master's frame buffers and of the two forwarding batch areas.
constexpr uint16_t MORLIX_BUFFER_SIZE = 256;

// Read and write timeout applied at Open until WriteSettings changes it.
constexpr uint32_t MORLIX_DEFAULT_TIMEOUT_MS = 2000;

class Morlix : public ControlModule {
  public:
    Morlix();
    // Closes the device if it is still open.
    ~Morlix() override;

    using ControlModule::Open;
    // Opens the first attached device whose module reports `id`, or with
    // CM_MASTER_ID the first device that opens, without asking it. A device
    // that is already open is closed first.
    int Open(uint8_t id) override;
    // Closes the device; always 1.
    int Close() override;
    // Resets the device's USB port with 5000 ms timeouts around it, then
    // restores timeoutMs. No command goes to the module.
    int Reset() override;
    // Sends the settings, then sets both device timeouts to timeSeconds plus
    // one second.
    int WriteSettings(const ModuleSettings* settings) override;
    // One write of the command and its data, one read of the reply data and
    // status byte. Lengths are limited to 255 each. `sendNow` is ignored.
    int Transfer(uint8_t command, const uint8_t* data, uint16_t dataLength,
                 uint8_t* replyDestination, uint16_t replyDataLength, int sendNow) override;
    // Queues the child's request; with `sendNow` set, sends the whole queue as
    // one forwarding request and hands each child its sub-reply in order.
    int TransferForChild(ControlModule* child, const uint8_t* frame, uint16_t frameLength,
                         uint16_t replyLength, int sendNow) override;

    uint8_t queuedCount = 0;
    FT_HANDLE ftHandle = nullptr;
    FT_STATUS lastFtStatus = FT_OK;
    uint8_t batchTx[MORLIX_BUFFER_SIZE] = {};
    uint8_t batchRx[MORLIX_BUFFER_SIZE] = {};
    int32_t batchTxLength = 0;
    int32_t batchRxLength = 0;
    ControlModule* queuedModules[MORLIX_BUFFER_SIZE] = {};
    uint32_t timeoutMs = MORLIX_DEFAULT_TIMEOUT_MS;
    // Bytes that the latest Transfer read, the status byte included; 0 when
    // it read nothing.
    uint16_t receivedLength = 0;

  private:
    /// Reads a forwarding reply of `subReplies` sub-replies into rxBuffer as
    /// it comes: each sub-reply's header tells how long its frame is, so the
    /// read stops as soon as the master's status byte is in instead of
    /// waiting out the timeout when children answered shorter than expected
    /// (a module that is not there answers an empty frame). It never reads
    /// more than `required` bytes, and it waits for the timeout only where
    /// bytes the reply itself announces do not come. Returns the status of
    /// the first FT_Read that failed, else FT_OK, with the bytes read in
    /// `*received`.
    FT_STATUS ReadForwardingReply(uint8_t subReplies, uint32_t required, uint32_t* received);
};

// The timeout that WriteSettings derives from `timeSeconds`: (t + 1) * 1000
// in double precision, truncated to a signed 64-bit integer and taken to its
// low 32 bits; 0 when the product is not a number or out of range.
uint32_t MorlixTimeoutFromSeconds(float timeSeconds);

#endif  // MORLIX_MASTER_MORLIX_H

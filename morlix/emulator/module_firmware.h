/// \file
/// The rules a Morlix module follows, as its firmware: the commands it takes,
/// its ID, aux byte and settings, its children and the forwarding requests it
/// carries to them. Nothing here knows of USB, bridges or time; the bus
/// (morlix/emulator/bus.h) feeds a master's firmware the bytes a host writes.
///
/// The firmware reads the byte stream as a real module does. It shares no
/// framing code with the module library on purpose: a fault in one must not be
/// hidden by the same fault in the other.
#ifndef MORLIX_EMULATOR_MODULE_FIRMWARE_H
#define MORLIX_EMULATOR_MODULE_FIRMWARE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

/// The emulated bus, its bridges and their module firmware.
namespace morlix::emu {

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
    // Indices into children_ by port, in attach order, so that a lookup
    // walks one port and not the whole tree (a full bus holds 65,280). The
    // ID is read from the child at each lookup: it changes, its port never.
    std::vector<std::vector<std::size_t>> byPort_;
    std::function<bool(ModuleFirmware&)> writeListener_;
};

}  // namespace morlix::emu

#endif  // MORLIX_EMULATOR_MODULE_FIRMWARE_H

// The emulated tools' bus between runs: a real module keeps its ID, aux byte
// and settings across power cycles, so the emulated bus is kept in a state
// file and every write a module takes is saved before its reply goes out.
//
// The file is $XDG_STATE_HOME/morlix/emulated-bus.json, or with XDG_STATE_HOME
// unset, empty or relative, $HOME/.local/state/morlix/emulated-bus.json; on
// Windows %LOCALAPPDATA%\morlix\emulated-bus.json. It holds JSON:
//
//   {"version": 1,
//    "bridges": [{"serialNumber": "MLX00001", "description": "Morlix USB bridge",
//                 "master": {"id": 1, "aux": 0, "settings": "000000000000000000000000"},
//                 "children": [{"port": 1, "id": 5, "aux": 0, "settings": "00...00"}]}]}
//
// with the 12 settings bytes in 24 hex digits. When it does not exist, the
// emulated-master-id file of earlier versions (one decimal ID and a newline)
// gives the first master its ID on the default bus; that file is never
// written, but one that holds no ID is reported and moved aside as a damaged
// state file is, at the first write.
#ifndef MORLIX_EMULATOR_STATE_EMULATED_STATE_H
#define MORLIX_EMULATOR_STATE_EMULATED_STATE_H

#include <string>

namespace morlix::emu::state {

/// Sets up emu::Bus::Get() for an emulated tool: the saved bus, or the
/// default bus (emu::DefaultBusState) when none is saved; a change listener
/// that writes each write a module takes into the file; and bridge holds
/// that keep each bridge for one program at a time, as real bridges are.
///
/// A state file that exists but cannot be read (or is not a regular file, or
/// is in a newer format) is refused: a message, 1, nothing written and the
/// file left where it is. So is a state directory that another user could
/// plant a file in (see SafeDirectory in state_files.h). When the
/// file turns unreadable later, at a bridge's open (too many files open, its
/// mode changed), the same message is given and the program ends at once
/// with `stopStatus`. A damaged one (readable, but not a bus, or nested
/// deeper or wider than any of ours: state_json.h) is reported and the
/// default bus used; it is moved aside to NAME.damaged (NAME.damaged.1 and
/// so on when that exists) only by the first write, so a program that only
/// reads leaves it in place. A save that fails is
/// reported on standard error and the module refuses the write, as one whose
/// memory failed: it keeps what it held and answers emu::kStatusFailed, so
/// the command fails. Every message starts with `programName` and ": ".
///
/// A bridge is held from FT_Open to FT_Close by an flock on a lock file per
/// bridge in the state directory (emulated-bus.SERIAL.lock; on Windows a
/// LockFileEx lock), which the system lets go of when the program ends, a
/// kill included. The lock file is never followed when it is a link; it is
/// only read, so a bus on a read-only file system holds its bridges with the
/// lock files there, and where none can be made a bridge opens unheld, with
/// a message (nothing can be written there meanwhile). Another program's open of it fails with
/// FT_DEVICE_NOT_OPENED and its device list shows it in use. An open reads
/// the bridge's modules from the file as it is then; a write changes in the
/// file as it is then only the bytes of the field the command wrote (the
/// ID, the aux byte, or all 12 settings bytes), so keys this version does
/// not know stay, and so does the file's layout. So a program that reads a
/// module and writes it back holds the bridge all the while, and no other
/// program's write comes between. The file is read at every open and save
/// but parsed again only when its bytes differ from what this program read
/// or wrote last, so a command on a bus of 65,280 children parses it once.
///
/// Saves hold an exclusive flock on the state directory (on Windows a lock
/// file, emulated-bus.lock, in that directory), waited for at most the read
/// timeout the host set on the bridge: a save that cannot have it by then is
/// reported and the module gives no answer, as a bridge that does not
/// answer. They write a temporary file beside the state file and rename it
/// over, with SIGINT, SIGTERM and SIGHUP held off while writing and renaming
/// (not while waiting for the lock, which a signal ends; on Windows Ctrl-C or
/// a closed console put off until the rename is done): two programs saving
/// at once never corrupt the file, and an interrupt leaves no temporary file.
///
/// Returns 0 when the bus is ready, else 1 after a message on standard error.
int PrepareEmulatedBus(const char* programName, int stopStatus = 1);

/// The state file that PrepareEmulatedBus uses, from the environment; empty
/// when neither XDG_STATE_HOME nor HOME (on Windows LOCALAPPDATA) names an
/// absolute directory. UTF-8 on Windows too.
std::string EmulatedStatePath();

/// The lock file that holds the bridge with serial number `serialNumber`
/// for one program, in the same directory, UTF-8; empty as
/// EmulatedStatePath is. On POSIX systems the holder's flock on it shows in
/// /proc/locks, which is how `morlix doctor` names the program.
std::string EmulatedBridgeLockPath(const std::string& serialNumber);

}  // namespace morlix::emu::state

#endif  // MORLIX_EMULATOR_STATE_EMULATED_STATE_H

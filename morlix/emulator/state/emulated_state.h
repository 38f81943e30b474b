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
// state file is.
#ifndef MORLIX_TOOL_EMULATED_STATE_H
#define MORLIX_TOOL_EMULATED_STATE_H

#include <string>

/// Sets up emu::Bus::Get() for an emulated tool: the saved bus, or the
/// default bus (emu::DefaultBusState) when none is saved, and a change
/// listener that saves the whole bus each time a module takes a write.
///
/// A damaged or unreadable state file is reported on standard error, moved
/// aside to NAME.damaged (NAME.damaged.1 and so on when that exists) and the
/// default bus is used. A state path that is
/// not a regular file (a FIFO, a directory) is refused. A save that fails is
/// reported on standard error and the module refuses the write, as one whose
/// memory failed: it keeps what it held and answers emu::kStatusFailed, so
/// the command fails. Every message starts with `programName` and ": ".
///
/// Saves hold an exclusive flock on the state directory, write a temporary
/// file beside the state file and rename it over, with SIGINT, SIGTERM and
/// SIGHUP held off while writing and renaming (not while waiting for the
/// lock, which a signal ends; on Windows a lock file, emulated-bus.lock, in
/// that directory, and Ctrl-C or a closed console put off until the rename
/// is done): two programs saving at once never corrupt the
/// file, and an interrupt leaves no temporary file. A save changes only the
/// module that took the write in the file as it then is, and of that module
/// only the fields (ID, aux byte, settings) this program wrote since it
/// loaded the bus, so two programs on the same bus keep each other's writes.
///
/// Returns 0 when the bus is ready, else 1 after a message on standard error.
int PrepareEmulatedBus(const char* programName);

/// The state file that PrepareEmulatedBus uses, from the environment; empty
/// when neither XDG_STATE_HOME nor HOME (on Windows LOCALAPPDATA) names an
/// absolute directory. UTF-8 on Windows too.
std::string EmulatedStatePath();

#endif  // MORLIX_TOOL_EMULATED_STATE_H

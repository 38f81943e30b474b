// The `morlix` command: list, id, set-id, scan, aux, settings, reset,
// renumber, export, diff, apply, verify and help, on whichever D2XX backend
// the program links. The mains are one line each; tests run the command
// in-process against a bus they set up.
//
// A run goes through four rooms, each in files of its own:
//   command_line.h  the words read: the subcommand chosen, the common
//                   options applied, that subcommand's own options checked;
//   subcommands.h   the subcommand does its work (one file each, list.cpp,
//                   id.cpp, ...) through a Session (session.h), which opens
//                   the bridge and the module, and returns a Report;
//   render.h        the one renderer turns any Report into text or JSON;
//   command.cpp     runs the three and sets the exit status.
//
// Adding a subcommand NAME:
//   1. subcommands.h: NAMEOptions, NAMEReport and
//      `Report Run(Session&, const NAMEOptions&)`; both types in the
//      variants SubcommandOptions and Result; a Subcommand value.
//   2. NAME.cpp: that Run (and a Prepare overload when it has work to check
//      before any device is touched, a StopsAtInterrupts one when it writes
//      in many steps), added to CMakeLists.txt.
//   3. option_table.h: its row in kSubcommands (name, operands, help), and
//      rows in kOptions for options of its own; command_line.cpp: the case
//      that reads its operands and options into NAMEOptions.
//   4. render.cpp: its text and its JSON (and a schema in
//      packaging/schemas/morlix-NAME.schema.json).
// Nothing else needs to know it: the command runs and renders whatever the
// variants hold.
#ifndef PROGRAMS_MORLIX_COMMAND_H
#define PROGRAMS_MORLIX_COMMAND_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "morlix/master/bridge_selector.h"
#include "programs/morlix/doctor/doctor.h"

namespace morlix::cli {

/// What the program around the command reaches the bridges through, for
/// doctor and for naming the program that holds a bridge. The default is
/// the emulated bus in this process, as the tests run the command.
struct Platform {
    doctor::Build build = doctor::Build::Emulated;
    /// The files through which another program holds a bridge (the emulated
    /// bus's lock files); null for the nodes sysfs shows (doctor.h).
    std::function<std::vector<std::string>(const morlix::master::BridgeInfo&)> heldThrough;
    /// The vendor build's library as its backend loaded it; null elsewhere.
    std::function<doctor::LibraryLoad(const std::string& path)> loadVendorLibrary;
};

/// Exit statuses of the command.
enum : int {
    kExitOk = 0,      ///< success
    kExitFailed = 1,  ///< a device or module failed; the library's message is on `err`
    kExitUsage = 2,   ///< bad arguments, or an ambiguous or unknown device; nothing was written
};

/// What a program says from outside the command's own work, such as the
/// emulated bus's store or a warning about the library it loaded, so that
/// with --json standard error still holds one document. Calls may come from
/// several threads (list opens every bridge at once).
class Notes {
  public:
    virtual ~Notes() = default;
    /// Worth saying, and the run goes on: as text at once on standard error
    /// after the program's name; with --json in the one document standard
    /// error gets at the end ("notes"), the failure's or one of its own.
    virtual void Note(const std::string& text) = 0;
    /// The program ends now, with kExitFailed, because of `text`: said at
    /// once as the command's own failure is (with --json the error document,
    /// with the notes so far). The caller then ends the program, or returns
    /// kExitFailed from its `beforeDevices`.
    virtual void Stop(const std::string& text) = 0;
};

/// What a program does once the arguments are parsed and valid, just before
/// the first device access (see RunCommand); `notes` takes its messages.
using BeforeDevices = std::function<int(Notes& notes)>;

/// Runs `morlix` with its arguments (argv[0] names the program in messages).
/// Results go to `out`, messages to `err`; a progress bar appears on `err`
/// only when it is std::cerr and standard error is a terminal. `out` is
/// flushed at the end; when that or an earlier write to it failed, "cannot
/// write the results" goes to `err` (unless a JSON error document is there
/// already) and a success becomes kExitFailed.
/// Returns the exit status: kExitOk, kExitFailed or kExitUsage.
int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

/// RunCommand that calls `beforeDevices` once the arguments are parsed and
/// valid, just before the first device access; help, the version and a
/// usage error never call it. A non-zero result from it ends the command
/// with that exit status (it has said why through Notes::Stop), so that a
/// program can set up its bus only when a subcommand will use it. The
/// `notes` it is given take messages until RunCommand returns.
int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
               const BeforeDevices& beforeDevices);

/// RunCommand on `platform`, as a program's main calls it.
int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
               const BeforeDevices& beforeDevices, const Platform& platform);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_COMMAND_H

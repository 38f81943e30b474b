// The `morlix` command: list, id, set-id, scan, aux, settings and reset, on
// whichever D2XX backend the program links. The mains are one line each;
// tests run the command in-process against a bus they set up.
#ifndef PROGRAMS_MORLIX_COMMAND_H
#define PROGRAMS_MORLIX_COMMAND_H

#include <functional>
#include <ostream>

/// Exit statuses of the command.
enum : int {
    kMorlixExitOk = 0,      ///< success
    kMorlixExitFailed = 1,  ///< a device or module failed; the library's message is on `err`
    kMorlixExitUsage =
        2,  ///< bad arguments, or an ambiguous or unknown device; nothing was written
};

/// Runs `morlix` with its arguments (argv[0] names the program in messages).
/// Results go to `out`, messages to `err`; a progress bar appears on `err`
/// only when it is std::cerr and standard error is a terminal. `out` is
/// flushed at the end; when that or an earlier write to it failed, "cannot
/// write the results" goes to `err` and a success becomes kMorlixExitFailed.
/// Returns the exit status: kMorlixExitOk, kMorlixExitFailed or
/// kMorlixExitUsage.
int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

/// RunMorlixCommand that calls `beforeDevices` once the arguments are parsed
/// and valid, just before the first device access; --help, --version and a
/// usage error never call it. A non-zero result from it ends the command
/// with that exit status (it has left its own message on standard error),
/// so that a program can set up its bus only when a subcommand will use it.
int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
                     const std::function<int()>& beforeDevices);

#endif  // PROGRAMS_MORLIX_COMMAND_H

// The `morlix` command: list, id, set-id, scan, aux, settings and reset, on
// whichever D2XX backend the program links. The mains are one line each;
// tests run the command in-process against a bus they set up.
#ifndef MORLIX_CLI_COMMAND_H
#define MORLIX_CLI_COMMAND_H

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
/// only when it is std::cerr and standard error is a terminal. Returns the
/// exit status: kMorlixExitOk, kMorlixExitFailed or kMorlixExitUsage.
int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

#endif  // MORLIX_CLI_COMMAND_H

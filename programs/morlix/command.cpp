#include "programs/morlix/command.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "programs/morlix/command_line.h"
#include "programs/morlix/exchange_log.h"
#include "programs/morlix/progress_bar.h"
#include "programs/morlix/render.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"
#include "programs/morlix/terminal.h"

namespace morlix::cli {
namespace {

// Whether the words ask for --json (or -j, alone or among joined flags),
// read before the line is checked: a usage error is then JSON too.
bool JsonAsked(const std::vector<std::string>& args) {
    for (const std::string& word : args) {
        if (word == "--") break;
        if (word == "--json" || (word.size() > 1 && word[0] == '-' && word[1] != '-' &&
                                 word.find('j') != std::string::npos)) {
            return true;
        }
    }
    return false;
}

std::string ProgramName(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        return "morlix";
    }
    const std::string path = argv[0];
#ifdef _WIN32
    // Windows gives the whole path, in either slash, and the .exe: messages
    // name the command as it is typed.
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && ::_stricmp(name.c_str() + name.size() - 4, ".exe") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
#else
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
#endif
}

// One run: the words read, the subcommand's work, its report rendered.
int Run(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err, const std::function<int()>& beforeDevices, const Platform& platform) {
    RenderStyle style{program, JsonAsked(args), false};
    CommandLine line;
    try {
        line = ParseCommandLine(args);
    } catch (const UsageError& error) {
        Failure failure = Failing(kExitUsage, error.message);
        failure.helpHint = true;
        return RenderFailure(failure, style, err);
    }
    style.json = line.common.json;
    style.ascii = line.common.ascii;
    SubcommandOptions& options = line.options;
    if (std::optional<Failure> failed =
            std::visit([](auto& subcommand) { return Prepare(subcommand); }, options)) {
        return RenderFailure(*failed, style, err);
    }
    std::unique_ptr<ExchangeLog> log;
    if (line.common.verbose) {
        log = std::make_unique<ExchangeLog>(err, program);
    }
    const bool usesDevices =
        std::visit([](const auto& subcommand) { return UsesDevices(subcommand); }, options);
    if (usesDevices && beforeDevices) {
        if (const int status = beforeDevices()) {
            return status;
        }
    }
    Session session(program, line.common.device, line.common.timeoutMs, platform);
    std::unique_ptr<ProgressBar> bar;
    // --verbose's lines show the progress, and would run into the bar.
    if (usesDevices && &err == &std::cerr && StandardErrorIsTerminal() && !line.common.verbose) {
        bar = std::make_unique<ProgressBar>(err, TerminalColumns, TerminalErasesLines());
        session.progress = [&bar](const morlix::tree::ScanProgress& p) { bar->Update(p); };
    }
    Report report =
        std::visit([&session](const auto& subcommand) { return Run(session, subcommand); },
                   static_cast<const SubcommandOptions&>(options));
    bar.reset();  // off the screen before the results
    report.bridge = session.opened();
    return Render(report, style, out, err);
}

}  // namespace

int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    return RunCommand(argc, argv, out, err, nullptr);
}

int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
               const std::function<int()>& beforeDevices) {
    return RunCommand(argc, argv, out, err, beforeDevices, Platform{});
}

int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
               const std::function<int()>& beforeDevices, const Platform& platform) {
    if (&out == &std::cout && &err == &std::cerr) {
        PrepareStandardStreams();
    }
    const std::string program = ProgramName(argc, argv);
    const std::vector<std::string> args = argc > 1 && argv != nullptr
                                              ? std::vector<std::string>(argv + 1, argv + argc)
                                              : std::vector<std::string>();
    try {
        const int status = Run(program, args, out, err, beforeDevices, platform);
        // A script reading the results must not take a full disk or a closed
        // pipe for success.
        errno = 0;
        out.flush();
        if (!out) {
            const int error = errno;
            err << program << ": cannot write the results"
                << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << '\n';
            return status != kExitOk ? status : kExitFailed;
        }
        return status;
    } catch (const std::exception& error) {
        // Out of memory or a thread the system refused: say so, never abort.
        err << program << ": " << error.what() << '\n';
        return kExitFailed;
    }
}

}  // namespace morlix::cli

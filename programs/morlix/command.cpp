#include "programs/morlix/command.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "programs/morlix/command_line.h"
#include "programs/morlix/device_text.h"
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

// One run: the words read, the subcommand's work, its report rendered, and
// what others say meanwhile.
class Invocation : public Notes {
  public:
    Invocation(const std::string& program, std::ostream& out, std::ostream& err,
               const Platform& platform)
        : style_{program, false, false}, out_(out), err_(err), platform_(platform) {}

    int Run(const std::vector<std::string>& args, const BeforeDevices& beforeDevices);

    // Says what failed when the command itself could not go on (the results
    // not written, an exception): with --json only when no error document
    // was written, since standard error holds one.
    int Fail(const std::string& message) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (style_.json && failed_) return kExitFailed;
        failed_ = true;
        return RenderFailure(Failing(kExitFailed, message), style_, err_, bridge_, notes_);
    }

    void Note(const std::string& text) override {
        const std::lock_guard<std::mutex> hold(lock_);
        if (style_.json) {
            notes_.push_back(text);
        } else {
            err_ << style_.program << ": " << TerminalText(text) << '\n' << std::flush;
        }
    }

    void Stop(const std::string& text) override {
        const std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        RenderFailure(Failing(kExitFailed, text), style_, err_, bridge_, notes_);
        err_.flush();
    }

    // An interrupt stopped the subcommand, which has said what it did: the
    // program ends by it, as a shell expects of one that Ctrl-C ended.
    void EndIfInterrupted() {
        if (catcher_) catcher_->EndAsInterrupted();
    }

  private:
    RenderStyle style_;
    std::ostream& out_;
    std::ostream& err_;
    const Platform& platform_;
    std::mutex lock_;
    std::vector<std::string> notes_;             // with --json, until the end
    std::optional<BridgeInfo> bridge_;           // the bridge used, once known
    bool failed_ = false;                        // a failure was written
    std::unique_ptr<InterruptCatcher> catcher_;  // for a subcommand that stops at one
};

int Invocation::Run(const std::vector<std::string>& args, const BeforeDevices& beforeDevices) {
    style_.json = JsonAsked(args);
    CommandLine line;
    try {
        line = ParseCommandLine(args);
    } catch (const UsageError& error) {
        Failure failure = Failing(kExitUsage, error.message);
        failure.helpHint = true;
        failed_ = true;
        return RenderFailure(failure, style_, err_);
    }
    style_.json = line.common.json;
    style_.ascii = line.common.ascii;
    SubcommandOptions& options = line.options;
    if (std::optional<Failure> failed =
            std::visit([](auto& subcommand) { return Prepare(subcommand); }, options)) {
        failed_ = true;
        return RenderFailure(*failed, style_, err_);
    }
    std::unique_ptr<ExchangeLog> log;
    if (line.common.verbose) {
        log = std::make_unique<ExchangeLog>(err_, style_.program);
    }
    const bool usesDevices =
        std::visit([](const auto& subcommand) { return UsesDevices(subcommand); }, options);
    if (usesDevices && beforeDevices) {
        if (const int status = beforeDevices(*this)) {
            return status;
        }
    }
    Session session(style_.program, line.common.device, line.common.timeoutMs, platform_);
    if (log) {
        session.listed = [&log](const std::vector<BridgeInfo>& bridges) { log->Know(bridges); };
    }
    if (std::visit([](const auto& subcommand) { return StopsAtInterrupts(subcommand); }, options)) {
        catcher_ = std::make_unique<InterruptCatcher>();
        session.interrupted = [this] { return catcher_->Status(); };
    }
    std::unique_ptr<ProgressBar> bar;
    // --verbose's lines show the progress, and would run into the bar.
    if (usesDevices && &err_ == &std::cerr && StandardErrorIsTerminal() && !line.common.verbose) {
        bar = std::make_unique<ProgressBar>(err_, TerminalColumns, TerminalErasesLines());
        session.progress = [&bar](const morlix::tree::ScanProgress& p) { bar->Update(p); };
        session.renumberProgress = [&bar](const morlix::tree::RenumberProgress& p) {
            bar->Update(ProgressFigures{p.written, p.total, p.renumbered, "written", "renumbered"});
        };
    }
    Report report = std::visit(
        [&session](const auto& subcommand) { return morlix::cli::Run(session, subcommand); },
        static_cast<const SubcommandOptions&>(options));
    bar.reset();  // off the screen before the results
    report.bridge = session.opened();
    const std::lock_guard<std::mutex> hold(lock_);
    bridge_ = report.bridge;
    failed_ = report.failure.has_value();
    return Render(report, style_, out_, err_, notes_);
}

}  // namespace

int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    return RunCommand(argc, argv, out, err, nullptr);
}

int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
               const BeforeDevices& beforeDevices) {
    return RunCommand(argc, argv, out, err, beforeDevices, Platform{});
}

int RunCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
               const BeforeDevices& beforeDevices, const Platform& platform) {
    if (&out == &std::cout && &err == &std::cerr) {
        PrepareStandardStreams();
    }
    const std::vector<std::string> args = argc > 1 && argv != nullptr
                                              ? std::vector<std::string>(argv + 1, argv + argc)
                                              : std::vector<std::string>();
    Invocation run(ProgramName(argc, argv), out, err, platform);
    try {
        const int status = run.Run(args, beforeDevices);
        // A script reading the results must not take a full disk or a closed
        // pipe for success.
        errno = 0;
        out.flush();
        if (!out) {
            const int error = errno;
            const int failed =
                run.Fail("cannot write the results" +
                         (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
            return status != kExitOk ? status : failed;
        }
        if (&out == &std::cout && &err == &std::cerr) {
            run.EndIfInterrupted();
        }
        return status;
    } catch (const std::exception& error) {
        // Out of memory or a thread the system refused: say so, never abort.
        return run.Fail(error.what());
    }
}

}  // namespace morlix::cli

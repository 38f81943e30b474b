// Running the tools as processes: a scratch directory, the operator's typed
// input, and what came out.
#ifndef TESTS_SUPPORT_PROCESS_RUNNER_H
#define TESTS_SUPPORT_PROCESS_RUNNER_H

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <map>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace morlix::test {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

#ifdef _WIN32

// A scratch directory per test, removed afterwards.
class Scratch {
  public:
    Scratch() {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        for (unsigned attempt = 0; !error && attempt < 100 && path.empty(); ++attempt) {
            const fs::path made =
                base / ("morlix-tool-test." + std::to_string(::GetCurrentProcessId()) + "." +
                        std::to_string(::GetTickCount() + attempt));
            if (fs::create_directory(made, error)) path = made.generic_string();
        }
    }
    ~Scratch() {
        std::error_code error;
        if (!path.empty()) std::filesystem::remove_all(path, error);
    }
    std::string path;
};

// The child's environment: this program's, with the assignments of
// `environment` in env(1)'s form (NAME=value or NAME='value', separated by
// blanks) put in or over it. Windows compares names without case.
inline std::vector<char> EnvironmentBlock(const std::string& environment) {
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const {
            return ::_stricmp(a.c_str(), b.c_str()) < 0;
        }
    };
    std::map<std::string, std::string, NoCase> variables;
    char* inherited = ::GetEnvironmentStringsA();
    for (const char* entry = inherited; entry != nullptr && *entry != '\0';
         entry += std::strlen(entry) + 1) {
        const char* equals = std::strchr(entry + 1, '=');  // "=C:=C:\\" names start with '='
        if (equals != nullptr) variables[std::string(entry, equals)] = equals + 1;
    }
    ::FreeEnvironmentStringsA(inherited);
    std::size_t at = 0;
    while (at < environment.size()) {
        if (environment[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t equals = environment.find('=', at);
        if (equals == std::string::npos) break;
        const std::string name = environment.substr(at, equals - at);
        std::string value;
        at = equals + 1;
        if (at < environment.size() && environment[at] == '\'') {
            const std::size_t close = environment.find('\'', at + 1);
            value = environment.substr(at + 1, close - at - 1);
            at = close == std::string::npos ? environment.size() : close + 1;
        } else {
            const std::size_t blank = std::min(environment.find(' ', at), environment.size());
            value = environment.substr(at, blank - at);
            at = blank;
        }
        variables[name] = value;
    }
    std::vector<char> block;
    for (const auto& [name, value] : variables) {
        const std::string entry = name + "=" + value;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// Runs `program` with `args` in `dir` with `environment` (assignments as for
// env(1)) and the operator's `typed` text on standard input, with a deadline
// of 60 seconds; standard output and standard error go through files in
// `dir`.
inline Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, const std::string& environment,
                          const std::string& typed) {
    Outcome run;
    WriteFile(dir + "/typed", typed);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto open = [&](const std::string& name, bool write) {
        return ::CreateFileA((dir + "/" + name).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE in = open("typed", false);
    const HANDLE out = open("stdout", true);
    const HANDLE err = open("stderr", true);
    // A path such as /work/... (a build under wine) names the current drive.
    char full[MAX_PATH];
    const DWORD length = ::GetFullPathNameA(program.c_str(), sizeof full, full, nullptr);
    std::string line =
        "\"" + (length > 0 && length < sizeof full ? std::string(full) : program) + "\"";
    // The tests' arguments hold no quotes or backslashes before a quote, so
    // plain double quotes are how the child's C runtime splits them back.
    for (const std::string& arg : args) line += " \"" + arg + "\"";
    std::vector<char> block = EnvironmentBlock(environment);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const bool started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                         err != INVALID_HANDLE_VALUE &&
                         ::CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0,
                                          block.data(), dir.c_str(), &startup, &process);
    for (HANDLE handle : {in, out, err}) {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    if (!started) return run;
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 124);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    } else {
        DWORD code = 0;
        if (::GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    run.out = ReadFile(dir + "/stdout");
    run.err = ReadFile(dir + "/stderr");
    return run;
}

#else

// A scratch directory per test, removed afterwards.
class Scratch {
  public:
    Scratch() {
        char name[] = "/tmp/morlix-tool-test.XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made != nullptr) path = made;
    }
    ~Scratch() {
        std::error_code ignored;  // a directory left in /tmp fails no test
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// Runs the shell command line `line`, which sends its standard error to the
// file `errPath`: its standard output, that file and its exit status.
inline Outcome RunShellLine(const std::string& line, const std::string& errPath) {
    Outcome run;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[256];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
    const int wait = ::pclose(pipe);
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    run.err = ReadFile(errPath);
    return run;
}

// `text` as one word of a POSIX shell line.
inline std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs `program` with `args` in `dir` with `environment` (a prefix for
// env(1)) and the operator's `typed` text on standard input.
inline Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, const std::string& environment,
                          const std::string& typed) {
    WriteFile(dir + "/typed", typed);
    std::string command = ShellQuoted(program);
    for (const std::string& arg : args) command += " " + ShellQuoted(arg);
    return RunShellLine(
        "cd " + ShellQuoted(dir) + " && env " + environment + " " + command + " < typed 2> stderr",
        dir + "/stderr");
}

#endif

// The same with no arguments, as the ID dialogue takes none.
inline Outcome RunProgram(const std::string& program, const std::string& dir,
                          const std::string& environment, const std::string& typed) {
    return RunProgram(program, {}, dir, environment, typed);
}

}  // namespace morlix::test

#endif  // TESTS_SUPPORT_PROCESS_RUNNER_H

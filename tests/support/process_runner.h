// Running the tools as processes: a scratch directory, the operator's typed
// input, and what came out.
#ifndef MORLIX_TESTS_TOOL_PROCESS_RUNNER_H
#define MORLIX_TESTS_TOOL_PROCESS_RUNNER_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tooltest {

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

// A scratch directory per test, removed afterwards.
class Scratch {
  public:
    Scratch() {
        char name[] = "/tmp/morlix-tool-test.XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made != nullptr) path = made;
    }
    ~Scratch() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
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

// Runs `program` in `dir` with `environment` (a prefix for env(1)) and the
// operator's `typed` text on standard input.
inline Outcome RunProgram(const std::string& program, const std::string& dir,
                          const std::string& environment, const std::string& typed) {
    WriteFile(dir + "/typed", typed);
    return RunShellLine(
        "cd '" + dir + "' && env " + environment + " '" + program + "' < typed 2> stderr",
        dir + "/stderr");
}

}  // namespace tooltest

#endif  // MORLIX_TESTS_TOOL_PROCESS_RUNNER_H

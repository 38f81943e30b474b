/*
 * Gathers what the checks need to know about the process and the machine, and runs them in order.
 * Setup::Current fills a Setup with the user's identity and a reader of environment variables,
 * leaving the roots at their defaults. Examine passes that Setup to CheckSystem and then
 * CheckBridges, which both append to one Report. NeedsAction then reduces the findings to a single
 * yes or no. Platform differences are settled when the program is compiled.
 */
#include "programs/morlix/doctor/doctor.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include "programs/morlix/doctor/linux_system.h"
#endif

#include "programs/morlix/doctor/library_file.h"

namespace morlix::cli::doctor {
namespace {

#ifdef _WIN32
std::optional<std::string> Variable(const std::string& name) {
    const std::wstring wide(name.begin(), name.end());  // the names asked for are ASCII
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    // The first call's size counts the terminating null, the second call's length does not: "abc"
    // gives 4, then 3. A length of size or more means the value grew between the calls, and the
    // buffer is not used.
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), &value[0], size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(length), &utf8[0], bytes,
                            nullptr, nullptr);
    }
    return utf8;
}
#else
std::optional<std::string> Variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
#endif

}  // namespace

const char* ProgramName(Build build) {
    switch (build) {
        case Build::Tty:
            return "morlix-tty";
        case Build::Vendor:
#ifdef _WIN32
            return "morlix";
#else
            return "morlix-d2xx";
#endif
        case Build::Emulated:
            return "morlix-emulated";
        case Build::Libftdi:
            break;
    }
    return "morlix";
}

Identity Identity::Current() {
    Identity user;
#ifndef _WIN32
    user.uid = static_cast<uint32_t>(geteuid());
    // The strings of the entry live in this buffer, so the name is copied out before it goes. If
    // the entry does not fit or the user is unknown, the name stays empty.
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        user.name = found->pw_name;
    }
    user.gids.push_back(static_cast<uint32_t>(getegid()));
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = getgroups(count, groups.data());
        // A failed getgroups gives -1, and the loop then adds nothing. The list may repeat the
        // primary group added above, which does no harm to a membership test.
        for (int i = 0; i < got; ++i) user.gids.push_back(static_cast<uint32_t>(groups[i]));
    }
    // The system's own answer, access lists (udev's uaccess) included.
    user.mayOpen = [](const std::string& path) {
        // AT_EACCESS checks with the effective IDs, in line with geteuid and getegid above;
        // without it the real IDs would decide.
        return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
    };
#endif
    return user;
}

std::vector<std::string> Roots::DefaultLibraryDirs() {
#ifdef _WIN32
    return {};
#else
    // The loader's default directories and those Debian's ld.so.conf adds,
    // the multiarch ones for this program's machine.
#if defined(__x86_64__)
    const std::string triplet = "x86_64-linux-gnu";
#elif defined(__aarch64__)
    const std::string triplet = "aarch64-linux-gnu";
#elif defined(__i386__)
    const std::string triplet = "i386-linux-gnu";
#elif defined(__arm__)
    const std::string triplet = "arm-linux-gnueabihf";
#else
    // On another machine the triplet is empty and only the plain directories are listed.
    const std::string triplet;
#endif
    std::vector<std::string> dirs = {"/usr/local/lib"};
    if (!triplet.empty()) {
        dirs.insert(dirs.end(),
                    {"/usr/local/lib/" + triplet, "/lib/" + triplet, "/usr/lib/" + triplet});
    }
    dirs.insert(dirs.end(), {"/lib", "/usr/lib"});
    return dirs;
#endif
}

// loadVendorLibrary and heldThrough stay null here; a caller that has them sets them afterwards.
Setup Setup::Current(Build build) {
    Setup setup;
    setup.build = build;
    setup.user = Identity::Current();
    setup.environment = Variable;
    return setup;
}

bool Report::NeedsAction() const {
    for (const Finding& finding : findings) {
        if (finding.level == Level::Action) return true;
    }
    return false;
}

void CheckSystem(const Setup& setup, Report& report) {
    // The emulated bus has no hardware to look at.
    if (setup.build == Build::Emulated) return;
#ifdef _WIN32
    CheckVendorLibrary(setup, report);
#else
    CheckLinuxSystem(setup, report);
#endif
}

// The bridge checks run even when the system checks already found something that needs action.
Report Examine(const Setup& setup) {
    Report report;
    report.build = setup.build;
    CheckSystem(setup, report);
    CheckBridges(setup, report);
    return report;
}

}  // namespace morlix::cli::doctor

// The doctor's look at the vendor's library, on Linux and under wine: found
// or not where the backend would look, its bitness against this program's
// from the file's own header, and whether it loads, with the stand-in
// library the tests build and without it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "programs/morlix/doctor/doctor.h"
#include "programs/morlix/doctor/library_file.h"
#include "tests/support/process_runner.h"

namespace {

using morlix::cli::doctor::Build;
using morlix::cli::doctor::Finding;
using morlix::cli::doctor::Level;
using morlix::cli::doctor::LibraryLoad;
using morlix::cli::doctor::Report;
using DoctorSetup = morlix::cli::doctor::Setup;

#ifdef _WIN32
// Placed writes test files under this name and the expected messages are built from it, so it has
// to be the name the doctor looks for on each system.
constexpr const char* kLibrary = "ftd2xx.dll";
#else
constexpr const char* kLibrary = "libftd2xx.so";
#endif

// Loads as a program would and lets go again.
LibraryLoad TryLoad(const std::string& path) {
    LibraryLoad load;
    load.path = path;
    // An empty path never reaches the loader; the result goes back with nothing but its path
    // filled in.
    if (path.empty()) return load;
#ifdef _WIN32
    std::wstring wide(path.size() + 1, L'\0');
    // With a length of -1 the call converts the terminating null too and counts it, hence the 1
    // taken off: 8 ASCII characters give 9, and wide keeps 8. UTF-8 never needs more UTF-16 units
    // than it has bytes, so path.size() + 1 is room enough.
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0],
                                                             static_cast<int>(wide.size()))) -
                1);
    // The flag makes Windows look for the library's own dependencies beside the library instead of
    // beside this program.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        load.error = "Windows error " + std::to_string(GetLastError());
        return load;
    }
    // Only the yes or no is kept, since an address inside the module is worthless once FreeLibrary
    // has run.
    load.loaded = GetProcAddress(module, "FT_Open") != nullptr;
    FreeLibrary(module);
#else
    // RTLD_NOW binds every function at once, so a library with an unresolved symbol fails here and
    // not at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        load.error = dlerror();
        return load;
    }
    load.loaded = dlsym(module, "FT_Open") != nullptr;
    dlclose(module);
#endif
    // Reached only when the file did open, so this text tells a library of another kind from one
    // the loader refused.
    if (!load.loaded) load.error = "lacks FT_Open";
    return load;
}

// Headers of other machines' libraries, as far as the kind is read.
std::string ElfHeader(uint8_t elfClass, uint16_t machine) {
    std::string head(64, '\0');
    head[0] = 0x7f, head[1] = 'E', head[2] = 'L', head[3] = 'F';
    // Byte 4 is the class, 1 for 32-bit and 2 for 64-bit; the two ones after it mean little-endian
    // and ELF version 1.
    head[4] = static_cast<char>(elfClass), head[5] = 1, head[6] = 1;
    head[16] = 3;  // a shared object
    // Low byte first, as byte 5 announces: machine 999 is 0x3e7, stored as 0xe7 then 0x03.
    head[18] = static_cast<char>(machine & 0xff), head[19] = static_cast<char>(machine >> 8);
    return head;
}

std::string PeHeader(uint16_t machine, uint16_t magic) {
    std::string head(0x100, '\0');
    // The four bytes at 0x3c hold the offset of the PE signature, low byte first; the other three
    // stay zero, so it reads 0x40.
    head[0] = 'M', head[1] = 'Z', head[0x3c] = 0x40;
    head[0x40] = 'P', head[0x41] = 'E';
    head[0x44] = static_cast<char>(machine & 0xff), head[0x45] = static_cast<char>(machine >> 8);
    // The optional header starts after the 4-byte signature and the 20-byte file header: 0x40 + 4
    // + 20 = 0x58. Its magic is 0x10b for 32-bit and 0x20b for 64-bit files.
    head[0x58] = static_cast<char>(magic & 0xff), head[0x59] = static_cast<char>(magic >> 8);
    return head;
}

// The other bitness of this program's own, which no loader here takes.
std::string OtherBitness() {
#ifdef _WIN32
    return sizeof(void*) == 8 ? PeHeader(0x14c, 0x10b) : PeHeader(0x8664, 0x20b);
#else
    return sizeof(void*) == 8 ? ElfHeader(1, 3) : ElfHeader(2, 62);
#endif
}

// Paths are compared as whole strings with those in the findings, so on Windows they need one
// spelling of the separator throughout.
std::string Slash(const std::string& path) {
#ifdef _WIN32
    std::string windows = path;
    for (char& c : windows) c = c == '/' ? '\\' : c;
    return windows;
#else
    return path;
#endif
}

class DoctorVendorLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a scratch directory the paths below would start at the root of the file system,
        // so the test stops here.
        ASSERT_FALSE(scratch_.path.empty());
        lib_ = Slash(scratch_.path + "/lib");
        std::filesystem::create_directories(std::filesystem::u8path(lib_));
        std::filesystem::create_directories(std::filesystem::u8path(scratch_.path + "/system"));
    }

    // The vendor build looking in the scratch directories only, loading as
    // TryLoad does.
    DoctorSetup VendorSetup(std::map<std::string, std::string> variables = {}) const {
        DoctorSetup setup;
        setup.build = Build::Vendor;
        // The same directory stands in for both the library directories and the program's own, so
        // a file from Placed is found on either system.
        setup.roots.libraryDirs = {lib_};
        setup.roots.programDir = lib_;
        setup.roots.systemDir = Slash(scratch_.path + "/system");
        // The map is captured by value because the setup outlives this call. A variable not in it
        // reads as unset, so a MORLIX_D2XX_LIBRARY in the real environment cannot change a result.
        setup.environment = [variables](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
        setup.loadVendorLibrary = TryLoad;
        return setup;
    }

    static Finding Check(const DoctorSetup& setup) {
        Report report;
        morlix::cli::doctor::CheckVendorLibrary(setup, report);
        EXPECT_EQ(report.findings.size(), 1u);
        // EXPECT_EQ lets the test run on, so an empty report yields a blank finding instead of an
        // access past the end.
        return report.findings.empty() ? Finding{} : report.findings[0];
    }

    std::string Placed(const std::string& bytes) const {
        const std::string path = lib_ + Slash("/") + kLibrary;
        morlix::test::WriteFile(path, bytes);
        return path;
    }

    morlix::test::Scratch scratch_;
    std::string lib_;
};

TEST_F(DoctorVendorLibrary, KindFromTheFilesOwnHeader) {
    // The long MZ case puts 0xff 0xff at 0x3c (2 + 0x3a bytes in). The literal ends at its first
    // null, and the eight zeros appended complete the offset as 0xffff, far beyond the 70 bytes of
    // the file. An unknown machine still has its bitness named, while an unknown class or magic
    // makes the file no library at all.
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {ElfHeader(1, 3), "32-bit i386"},
        {ElfHeader(2, 62), "64-bit x86-64"},
        {ElfHeader(2, 183), "64-bit ARM64"},
        {ElfHeader(2, 999), "64-bit machine 999"},
        {ElfHeader(3, 62), "not a library this system loads"},
        {PeHeader(0x14c, 0x10b), "32-bit i386"},
        {PeHeader(0x8664, 0x20b), "64-bit x86-64"},
        {PeHeader(0x8664, 0x999), "not a library this system loads"},
        {std::string("MZ") + std::string(0x3a, '\0') + "\xff\xff\0\0" + std::string(8, '\0'),
         "not a library this system loads"},
        {"MZ", "not a library this system loads"},
        {"", "not a library this system loads"},
    };
    for (const auto& c : cases) {
        const std::string path = Placed(c.bytes);
        EXPECT_EQ(morlix::cli::doctor::KindText(morlix::cli::doctor::ReadBinaryKind(path)), c.text);
    }
    // The stand-in is built for this program's own machine.
    const auto program = morlix::cli::doctor::ProgramKind();
    // The two checks below mean nothing for an unknown kind, so this one ends the test.
    ASSERT_TRUE(program.known);
    EXPECT_EQ(program.bits, static_cast<int>(sizeof(void*) * 8));
    EXPECT_TRUE(morlix::cli::doctor::ReadBinaryKind(MORLIX_D2XX_STANDIN).Matches(program));
}

TEST_F(DoctorVendorLibrary, WithoutTheLibrary) {
    const Finding f = Check(VendorSetup());
    EXPECT_EQ(f.level, Level::Action);
#ifdef _WIN32
    // On Windows the program's directory is looked in first, then the system one; the order is
    // part of the message.
    const std::string looked = lib_ + ", " + Slash(scratch_.path + "/system");
#else
    const std::string looked = lib_;
#endif
    EXPECT_EQ(f.text, std::string("no ") + kLibrary + " found (looked in " + looked + ")");
    EXPECT_NE(f.advice.find("MORLIX_D2XX_LIBRARY"), std::string::npos) << f.advice;
    // A build that does not use it only says so.
    DoctorSetup other = VendorSetup();
    other.build = Build::Libftdi;
    // With no loader to call, the Ok below has to come about without a load.
    other.loadVendorLibrary = nullptr;
    const Finding quiet = Check(other);
    EXPECT_EQ(quiet.level, Level::Ok);
    EXPECT_NE(
        quiet.text.find(std::string("only ") + morlix::cli::doctor::ProgramName(Build::Vendor) +
                        " uses the vendor's library"),
        std::string::npos)
        << quiet.text;
}

TEST_F(DoctorVendorLibrary, TheStandInNamedOrFoundLoads) {
    const std::string standin = MORLIX_D2XX_STANDIN;
    // The library directory is still empty here, so only the variable can lead to the file.
    const Finding named = Check(VendorSetup({{"MORLIX_D2XX_LIBRARY", standin}}));
    EXPECT_EQ(named.level, Level::Ok) << named.text;
    EXPECT_EQ(named.path, standin);
    EXPECT_EQ(named.text, standin + " (" +
                              morlix::cli::doctor::KindText(morlix::cli::doctor::ProgramKind()) +
                              ") loads");

    // By its name, in the first directory looked in.
    std::filesystem::copy_file(std::filesystem::u8path(standin),
                               std::filesystem::u8path(lib_ + Slash("/") + kLibrary));
    const Finding found = Check(VendorSetup());
    EXPECT_EQ(found.level, Level::Ok) << found.text;
    EXPECT_EQ(found.path, lib_ + Slash("/") + kLibrary);
}

TEST_F(DoctorVendorLibrary, TheOtherBitnessIsNamedAndDoesNotLoad) {
    const std::string path = Placed(OtherBitness());
    const Finding f = Check(VendorSetup());
    EXPECT_EQ(f.level, Level::Action);
    EXPECT_EQ(f.path, path);
    // The finding names the file's bitness and the advice the program's: a 64-bit program expects
    // "32-bit" in the text and "64-bit" in the advice.
    const std::string bits = sizeof(void*) == 8 ? "32-bit" : "64-bit";
    EXPECT_NE(f.text.find(path + " (" + bits), std::string::npos) << f.text;
    EXPECT_NE(f.text.find("does not load"), std::string::npos) << f.text;
#ifdef _WIN32
    // 193 is ERROR_BAD_EXE_FORMAT, passed on by TryLoad from GetLastError.
    EXPECT_NE(f.text.find("Windows error 193"), std::string::npos) << f.text;
#endif
    EXPECT_NE(f.advice.find("this program needs the "), std::string::npos) << f.advice;
    EXPECT_NE(f.advice.find(std::to_string(sizeof(void*) * 8) + "-bit"), std::string::npos)
        << f.advice;
}

TEST_F(DoctorVendorLibrary, RelativePathsAndWarningsNeedAction) {
    const Finding relative =
        Check(VendorSetup({{"MORLIX_D2XX_LIBRARY", Slash(std::string("./") + kLibrary)}}));
    EXPECT_EQ(relative.level, Level::Action);
    EXPECT_NE(relative.text.find("relative path"), std::string::npos) << relative.text;

    DoctorSetup warned = VendorSetup({{"MORLIX_D2XX_LIBRARY", MORLIX_D2XX_STANDIN}});
    // The library really loads, as in the test before that gets Ok for it, so the warning alone
    // must raise the level to Action.
    warned.loadVendorLibrary = [](const std::string& path) {
        LibraryLoad load = TryLoad(path);
        load.warning = "the D2XX library " + path + " can be replaced by other users";
        return load;
    };
    const Finding f = Check(warned);
    EXPECT_EQ(f.level, Level::Action);
    // The match spans the end of the warning and the doctor's own words after it, which shows that
    // the two are joined.
    EXPECT_NE(f.text.find("can be replaced by other users: its code runs as this user"),
              std::string::npos)
        << f.text;
}

}  // namespace

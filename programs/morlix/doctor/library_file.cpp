/*
 * Finds the vendor's library on disk and tells from a binary's header which machine and bitness it
 * is built for, without loading it. The search takes a name from the setup's environment or the
 * platform's default, builds an ordered list of directories and stops at the first regular file.
 * The header reader goes through one bounds-checked read helper and handles both ELF and PE on
 * either platform. The program's own kind comes from the same reader, with the compiler's macros
 * as a fallback. Failures show as an unknown kind or an empty path, not as exceptions.
 */
#include "programs/morlix/doctor/library_file.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morlix::cli::doctor {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kDefaultName = "ftd2xx.dll";
constexpr char kSeparator = '\\';
#else
constexpr const char* kDefaultName = "libftd2xx.so";
constexpr char kSeparator = '/';
#endif

// ELF's and PE's machine numbers of the machines one meets.
constexpr uint16_t kElfI386 = 3, kElfArm = 40, kElfX86_64 = 62, kElfAarch64 = 183;
// None of these values equals an ELF number above, so KindText can switch on the machine without
// asking which format it came from.
constexpr uint16_t kPeI386 = 0x14c, kPeArm = 0x1c4, kPeX86_64 = 0x8664, kPeArm64 = 0xaa64;

// Put together byte by byte, so the host's byte order and alignment do not matter: 64 86 gives
// 0x8664.
uint16_t Little16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Little32(const unsigned char* p) {
    // Each byte is widened before its shift; as an int, a top byte of 0x80 or more shifted by 24
    // would not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads `count` bytes at `offset`; false when the file is shorter.
bool ReadAt(std::ifstream& file, uint64_t offset, unsigned char* bytes, std::size_t count) {
    // A short read leaves the stream failed, and a failed stream ignores seeks, so the state is
    // cleared to make each call independent of the last.
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
    // An offset past the end reads nothing, so gcount is 0 and the call reports false.
    return file.gcount() == static_cast<std::streamsize>(count);
}

bool IsPath(const std::string& name) {
#ifdef _WIN32
    // The colon makes a name with a drive, such as "C:ftd2xx.dll", a path too.
    return name.find_first_of("\\/:") != std::string::npos;
#else
    return name.find('/') != std::string::npos;
#endif
}

bool IsAbsolute(const std::string& path) {
#ifdef _WIN32
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    // "C:\x" and "\\server\x" are absolute. "C:x" and "\x" are not, since they depend on the
    // current directory or drive.
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && separator(path[2]);
    return drive || (path.size() >= 2 && separator(path[0]) && separator(path[1]));
#else
    return !path.empty() && path[0] == '/';
#endif
}

bool IsFile(const std::string& path) {
    std::error_code error;
    // The overload with an error code returns false for a missing or unreachable file instead of
    // throwing; links are followed.
    return fs::is_regular_file(fs::u8path(path), error);
}

#ifdef _WIN32
std::string Utf8(const wchar_t* text) {
    // With a length of -1 the size counts the terminator, so 1 means empty text and 0 a failure.
    // The terminator is cut off again below.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], size, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size - 1));
    return utf8;
}

std::string ProgramPath() {
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    // A path that does not fit returns the full buffer size, so n equal to that size means a
    // truncated name and is refused.
    return n > 0 && n < sizeof path / sizeof path[0] ? Utf8(path) : std::string();
}

std::string DirectoryOf(const std::string& path) {
    const auto at = path.find_last_of("\\/");
    // The separator is dropped, since the search adds its own: "C:\tools\a.exe" gives "C:\tools".
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string SystemDirectory() {
    wchar_t path[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH + 1);
    // When the buffer is too small the call returns the size it needs, which is above MAX_PATH.
    return n > 0 && n <= MAX_PATH ? Utf8(path) : std::string();
}
#else
// The kernel's link to the running executable, which still opens after the file was renamed or
// replaced.
std::string ProgramPath() { return "/proc/self/exe"; }
#endif

}  // namespace

std::string KindText(const BinaryKind& kind) {
    if (!kind.known) return "not a library this system loads";
    const char* machine = nullptr;
    switch (kind.machine) {
        case kElfI386:
        case kPeI386:
            machine = "i386";
            break;
        case kElfX86_64:
        case kPeX86_64:
            machine = "x86-64";
            break;
        case kElfArm:
        case kPeArm:
            machine = "ARM";
            break;
        case kElfAarch64:
        case kPeArm64:
            machine = "ARM64";
            break;
        default:
            break;
    }
    std::string text = std::to_string(kind.bits) + "-bit ";
    if (machine != nullptr) return text + machine;
    // A machine outside the table is still reported, by its decimal number.
    return text + "machine " + std::to_string(kind.machine);
}

BinaryKind ReadBinaryKind(const std::string& path) {
    BinaryKind kind;
    std::ifstream file(fs::u8path(path), std::ios::binary);
    unsigned char head[64] = {};
    // The first 20 bytes reach just past ELF's machine field at offset 18. The full 64 are read
    // only for PE, whose header offset sits at 0x3c.
    if (!file || !ReadAt(file, 0, head, 20)) return kind;
    if (head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        // Class 1 or 2, data 1 (little-endian) or 2 (big-endian).
        if ((head[4] != 1 && head[4] != 2) || (head[5] != 1 && head[5] != 2)) return kind;
        kind.bits = head[4] == 1 ? 32 : 64;
        // The field is in the file's own byte order: 3E 00 with data 1 and 00 3E with data 2 both
        // give 62.
        kind.machine =
            head[5] == 1 ? Little16(head + 18) : static_cast<uint16_t>(head[18] << 8 | head[19]);
        kind.known = true;
        return kind;
    }
    if (head[0] != 'M' || head[1] != 'Z' || !ReadAt(file, 0, head, 64)) return kind;
    // The PE header: its signature, the COFF header (machine first, 20
    // bytes), then the optional header, whose magic tells PE32 from PE32+.
    const uint32_t at = Little32(head + 0x3c);
    // 4 bytes of signature, 20 of COFF header and 2 of magic make 26, which puts the machine at 4
    // and the magic at 24.
    unsigned char pe[26] = {};
    if (!ReadAt(file, at, pe, sizeof pe) || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 ||
        pe[3] != 0) {
        return kind;
    }
    const uint16_t magic = Little16(pe + 24);
    if (magic != 0x10b && magic != 0x20b) return kind;
    kind.pe = true;
    kind.machine = Little16(pe + 4);
    kind.bits = magic == 0x10b ? 32 : 64;
    kind.known = true;
    return kind;
}

BinaryKind ProgramKind() {
    BinaryKind kind = ReadBinaryKind(ProgramPath());
    if (!kind.known) {
        // As compiled, where the program's own file cannot be read.
#ifdef _WIN32
        kind.pe = true;
#endif
        kind.bits = static_cast<int>(sizeof(void*) * 8);
#if defined(__x86_64__)
        kind.machine = kind.pe ? kPeX86_64 : kElfX86_64;
#elif defined(__i386__)
        kind.machine = kind.pe ? kPeI386 : kElfI386;
#elif defined(__aarch64__)
        kind.machine = kind.pe ? kPeArm64 : kElfAarch64;
#elif defined(__arm__)
        kind.machine = kind.pe ? kPeArm : kElfArm;
#endif
        // On a machine none of the branches names, the number stays 0 and the kind unknown, so
        // Matches is false against every library.
        kind.known = kind.machine != 0;
    }
    return kind;
}

LibrarySearch FindVendorLibrary(const Setup& setup) {
    LibrarySearch search;
    const std::optional<std::string> named =
        setup.environment ? setup.environment("MORLIX_D2XX_LIBRARY") : std::nullopt;
    // A variable that is set but empty counts as not set, and the default name is searched for.
    search.named = named.has_value() && !named->empty();
    search.name = search.named ? *named : std::string(kDefaultName);
    if (IsPath(search.name)) {
        // A path is taken as the file itself, so `looked` stays empty. A relative one is only
        // flagged: `found` stays empty even if such a file exists.
        search.relative = !IsAbsolute(search.name);
        if (!search.relative && IsFile(search.name)) search.found = search.name;
        return search;
    }
#ifdef _WIN32
    const std::string program = ProgramPath();
    // Directories given in the setup take the place of the real ones.
    search.looked.push_back(setup.roots.programDir.empty() ? DirectoryOf(program)
                                                           : setup.roots.programDir);
    search.looked.push_back(setup.roots.systemDir.empty() ? SystemDirectory()
                                                          : setup.roots.systemDir);
#else
    const std::optional<std::string> paths =
        setup.environment ? setup.environment("LD_LIBRARY_PATH") : std::nullopt;
    if (paths) {
        // An empty entry is the current directory to the loader; a program
        // run from elsewhere would not find it there, so it is not looked in.
        std::size_t start = 0;
        // "/a::/b" gives "/a", an empty piece that is skipped, and "/b". At the last piece `end`
        // is npos, so substr takes the rest and the loop ends before the wrapped `start` is used.
        for (std::size_t end = 0; end != std::string::npos; start = end + 1) {
            end = paths->find(':', start);
            const std::string dir = paths->substr(start, end - start);
            if (!dir.empty()) search.looked.push_back(dir);
        }
    }
    // These come after LD_LIBRARY_PATH because the loader gives that variable precedence over the
    // system's directories.
    search.looked.insert(search.looked.end(), setup.roots.libraryDirs.begin(),
                         setup.roots.libraryDirs.end());
#endif
    for (const std::string& dir : search.looked) {
        // A directory that could not be determined is empty; joined with the separator it would
        // point at the root of the drive.
        if (dir.empty()) continue;
        const std::string path = dir + kSeparator + search.name;
        // The first file with the name wins, whatever machine it is built for; its kind is not
        // looked at here.
        if (IsFile(path)) {
            search.found = path;
            break;
        }
    }
    return search;
}

}  // namespace morlix::cli::doctor

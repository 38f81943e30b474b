// The vendor's library as a file: where the programs would find it, and
// what machine and bitness its header says it is built for (ELF on Linux,
// PE on Windows), against this program's own.
#ifndef PROGRAMS_MORLIX_DOCTOR_LIBRARY_FILE_H
#define PROGRAMS_MORLIX_DOCTOR_LIBRARY_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "programs/morlix/doctor/doctor.h"

namespace morlix::cli::doctor {

/// What a program or library is built for.
struct BinaryKind {
    bool known = false;    ///< the file has a header this reads (ELF or PE)
    int bits = 0;          ///< 32 or 64
    uint16_t machine = 0;  ///< the header's machine number (ELF e_machine or PE Machine)
    bool pe = false;       ///< a PE (Windows) file rather than ELF

    /// Same machine and bitness.
    bool Matches(const BinaryKind& other) const {
        return known && other.known && pe == other.pe && bits == other.bits &&
               machine == other.machine;
    }
};

/// "64-bit x86-64", "32-bit i386", or "not a library this system loads".
std::string KindText(const BinaryKind& kind);

/// The kind of the file at `path` (UTF-8), from its first bytes.
BinaryKind ReadBinaryKind(const std::string& path);

/// This program's own kind, as it was compiled.
BinaryKind ProgramKind();

/// Where the vendor's library would be found.
struct LibrarySearch {
    std::string name;       ///< what is looked for: MORLIX_D2XX_LIBRARY, or the default name
    bool named = false;     ///< MORLIX_D2XX_LIBRARY gave it
    bool relative = false;  ///< a relative path, which the programs never load
    std::string found;      ///< the file, "" when none is there
    std::vector<std::string> looked;  ///< the directories looked in, in order
};

/// Looks for the library as the vendor backend would load it, in the
/// directories of `setup` (Linux: LD_LIBRARY_PATH, then roots.libraryDirs;
/// Windows: the program's directory, then the system's).
LibrarySearch FindVendorLibrary(const Setup& setup);

/// The vendor-library finding: found or not, its kind against this
/// program's, and, where this build loads it, whether it loads.
void CheckVendorLibrary(const Setup& setup, Report& report);

}  // namespace morlix::cli::doctor

#endif  // PROGRAMS_MORLIX_DOCTOR_LIBRARY_FILE_H

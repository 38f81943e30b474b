// The vendor's library: found or not, built for this program's machine and
// bitness or not, and in the build that uses it, whether it loads.
#include <string>

#include "programs/morlix/doctor/library_file.h"

namespace morlix::cli::doctor {
namespace {

// The separator depends on the text so far, not on the position, so an empty first entry leaves no
// stray comma: "", "a", "b" gives "a, b".
std::string Joined(const std::vector<std::string>& dirs) {
    std::string text;
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        text += (text.empty() ? "" : ", ") + dir;
    }
    return text.empty() ? "nowhere" : text;
}

std::string InstallAdvice(const LibrarySearch& search) {
#ifdef _WIN32
    // The advice names the second place searched; a shorter list falls back to general words.
    const std::string system = search.looked.size() > 1 ? search.looked[1] : "the system directory";
    return "install the vendor's D2XX driver package, which puts ftd2xx.dll into " + system +
           ", or give the DLL's absolute path in MORLIX_D2XX_LIBRARY";
#else
    (void)search;
    return "install the vendor's D2XX library (libftd2xx.so) into /usr/local/lib and run "
           "sudo ldconfig, or give its absolute path in MORLIX_D2XX_LIBRARY";
#endif
}

std::string BitnessAdvice(const BinaryKind& program) {
#ifdef _WIN32
    return "this program needs the " + std::to_string(program.bits) +
           "-bit ftd2xx.dll: install the vendor's driver package for " + KindText(program) +
           " Windows, or give that DLL's absolute path in MORLIX_D2XX_LIBRARY";
#else
    return "this program needs the vendor's library built for " + KindText(program) +
           ": install that one, or give its absolute path in MORLIX_D2XX_LIBRARY";
#endif
}

}  // namespace

// Adds exactly one finding on each path. The tests run from the name, through the search and the
// load, to the file's kind, and the first problem met decides the text.
void CheckVendorLibrary(const Setup& setup, Report& report) {
    const bool needed = setup.build == Build::Vendor;
    // The same trouble asks for action in the build that uses the library and is a mere note in
    // the others.
    const Level missing = needed ? Level::Action : Level::Note;
    const std::string user = std::string(ProgramName(Build::Vendor));
    Finding finding;
    finding.check = "vendor-library";
    const LibrarySearch search = FindVendorLibrary(setup);
    // Settled before the loader is called, so a relative name is never handed to it.
    if (search.relative) {
        finding.level = missing;
        finding.path = search.name;
        finding.text = "MORLIX_D2XX_LIBRARY names the relative path " + search.name +
                       ", which is never loaded, since it would be found from the current "
                       "directory";
        finding.advice = "give an absolute path in MORLIX_D2XX_LIBRARY, or unset it";
        report.findings.push_back(finding);
        return;
    }
    std::optional<LibraryLoad> load;
    // load stays empty when this build does not use the library or the setup has no loader; the
    // branches below rely on that to tell "not tried" from "failed". The loader is called even
    // when the search found nothing.
    if (needed && setup.loadVendorLibrary) load = setup.loadVendorLibrary(search.found);
    // The path the loader reports wins over the one the search found, so the kind read below
    // belongs to the file that was loaded.
    const std::string path = load && !load->path.empty() ? load->path : search.found;
    finding.path = path;
    if (path.empty()) {
        // A named library with no directories searched gets no list, since Joined would otherwise
        // say "nowhere".
        const std::string where = search.named && search.looked.empty()
                                      ? ""
                                      : " (looked in " + Joined(search.looked) + ")";
        finding.text = "no " + search.name + " found" + where;
        if (!needed) {
            finding.text += "; only " + user + " uses the vendor's library";
        } else if (load && !load->error.empty()) {
            finding.text += ": " + load->error;
        }
        // A library that is absent but not needed is Ok here, not the Note that missing would
        // give.
        finding.level = needed ? Level::Action : Level::Ok;
        finding.advice = needed ? InstallAdvice(search) : "";
        report.findings.push_back(finding);
        return;
    }
    const BinaryKind program = ProgramKind();
    const BinaryKind kind = ReadBinaryKind(path);
    const bool fits = kind.Matches(program);
    // A failed load is reported before a mismatch, so that the loader's own error is shown; the
    // mismatch then only chooses the advice. A 32-bit file in a 64-bit program gets BitnessAdvice,
    // a matching one the advice to reinstall.
    if (load && !load->loaded) {
        finding.level = Level::Action;
        finding.text = path + " (" + KindText(kind) + ") does not load: " + load->error;
        finding.advice = fits ? "reinstall the vendor's D2XX " +
                                    std::string(
#ifdef _WIN32
                                        "driver package"
#else
                                        "library"
#endif
                                        ) +
                                    ", or name another copy in MORLIX_D2XX_LIBRARY"
                              : BitnessAdvice(program);
    } else if (!fits) {
        // Reached when no load was tried or when it succeeded, so the verdict rests on the file's
        // kind alone.
        finding.level = missing;
        finding.text = path + " is " + KindText(kind) + ", and this program is " +
                       KindText(program) + (needed ? "" : "; only " + user + " uses it");
        finding.advice = needed ? BitnessAdvice(program) : "";
    } else if (load && !load->warning.empty()) {
        // The library loads and fits here, yet the warning still calls for action, because loaded
        // code has all the rights of the user running the program.
        finding.level = Level::Action;
        finding.text = load->warning + ": its code runs as this user";
        finding.advice =
            "let only root write the library and its directory (sudo chown root: " + path +
            " and sudo chmod go-w on it and its directory)";
    } else {
        finding.level = Level::Ok;
        // A load that is set has succeeded without a warning by now, so its mere presence is
        // enough to say "loads".
        finding.text = path + " (" + KindText(kind) + ")" +
                       (load ? " loads" : " is there; only " + user + " uses it");
    }
    report.findings.push_back(finding);
}

}  // namespace morlix::cli::doctor

#include "programs/morlix/tree.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <langinfo.h>
#include <strings.h>
#endif

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace morlix::cli {

namespace {

struct Strokes {
    const char* branch;  // an entry with more below it
    const char* last;    // the last entry
    const char* down;    // the line going on past a branch
    const char* blank;   // below the last entry
};

constexpr Strokes kBoxDrawing = {"\u251c\u2500\u2500 ", "\u2514\u2500\u2500 ", "\u2502   ", "    "};
constexpr Strokes kAscii = {"|-- ", "`-- ", "|   ", "    "};

bool NamesUtf8(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const std::string text = name;
    for (const char* spelling : {"UTF-8", "utf-8", "UTF8", "utf8"}) {
        if (text.find(spelling) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

void DrawTree(std::ostream& out, const std::string& root,
              const std::vector<morlix::tree::ScanChild>& children, bool ascii) {
    const Strokes& s = ascii ? kAscii : kBoxDrawing;
    out << root << '\n';
    if (children.empty()) {
        out << s.last << "no child answered\n";
        return;
    }
    for (std::size_t i = 0; i < children.size();) {
        std::size_t end = i;
        while (end < children.size() && children[end].port == children[i].port) {
            ++end;
        }
        const bool lastPort = end == children.size();
        out << (lastPort ? s.last : s.branch) << "port " << unsigned{children[i].port} << '\n';
        for (std::size_t leaf = i; leaf < end; ++leaf) {
            out << (lastPort ? s.blank : s.down) << (leaf + 1 == end ? s.last : s.branch) << "ID "
                << unsigned{children[leaf].id};
            if (children[leaf].reportedId != children[leaf].id) {
                out << " (answers with ID " << unsigned{children[leaf].reportedId} << ")";
            }
            out << '\n';
        }
        i = end;
    }
}

#ifdef _WIN32

// A console shows UTF-8 once its output code page is 65001, which the command
// asks for; a file or a pipe gets what the user's variables name, as on POSIX
// systems, and else the console's code page too.
bool LocaleIsUtf8() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            return NamesUtf8(value);
        }
    }
    return ::GetConsoleOutputCP() == CP_UTF8;
}

#else

bool LocaleIsUtf8() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = current != nullptr ? current : "C";
    bool utf8 = false;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        utf8 = codeset != nullptr &&
               (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
        std::setlocale(LC_CTYPE, saved.c_str());
    } else {
        // The locale is not installed; the name still says what the user wants.
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && value[0] != '\0') {
                utf8 = NamesUtf8(value);
                break;
            }
        }
    }
    return utf8;
}

#endif

}  // namespace morlix::cli

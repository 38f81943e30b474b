// Drawing a master's children as a tree: the master at the root, its ports as
// branches and the children on each port as leaves.
#ifndef PROGRAMS_MORLIX_TREE_H
#define PROGRAMS_MORLIX_TREE_H

#include <ostream>
#include <string>
#include <vector>

#include "morlix/tree/scan.h"

namespace morlix::cli {

/// Writes `root` on the first line, then one branch per port that has
/// children (in the order the children come) with a leaf per child, drawn
/// with box-drawing characters, or with "|-- " and "`-- " when `ascii` is set.
/// A root without children gets the single leaf "no child answered".
void DrawTree(std::ostream& out, const std::string& root,
              const std::vector<morlix::tree::ScanChild>& children, bool ascii);

/// Whether the user's locale (LC_ALL, LC_CTYPE or LANG, as setlocale reads
/// them) encodes text as UTF-8, so that box-drawing characters show.
bool LocaleIsUtf8();

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_TREE_H

// The tree the scan draws, in box-drawing characters and in ASCII.
#include "programs/morlix/tree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace morlix::cli::test {
namespace {

TEST(DrawTree, BoxDrawingAndAscii) {
    // Port, ID, answering ID: {2, 12, 9} is ID 12 on port 2 answering as 9, so only its line gets
    // the note.
    const std::vector<morlix::tree::ScanChild> children = {{1, 5, 5}, {2, 5, 5}, {2, 12, 9}};
    std::ostringstream boxes;
    morlix::cli::DrawTree(boxes, "master ID 1", children, false);
    // Both port 2 entries share one heading, and below the last port blanks replace the vertical
    // bar.
    EXPECT_EQ(boxes.str(),
              "master ID 1\n"
              "\u251c\u2500\u2500 port 1\n"
              "\u2502   \u2514\u2500\u2500 ID 5\n"
              "\u2514\u2500\u2500 port 2\n"
              "    \u251c\u2500\u2500 ID 5\n"
              "    \u2514\u2500\u2500 ID 12 (answers with ID 9)\n");
    std::ostringstream none;
    // An empty list still draws one leaf; true selects ASCII.
    morlix::cli::DrawTree(none, "master ID 3", {}, true);
    EXPECT_EQ(none.str(), "master ID 3\n`-- no child answered\n");
}

}  // namespace
}  // namespace morlix::cli::test

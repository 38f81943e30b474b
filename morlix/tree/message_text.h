// The library's messages as the whole-tree operations pass them on: one line
// of text in a std::string, without the line end the module layer gives them.
// Private to morlix/tree/.
#ifndef MORLIX_TREE_MESSAGE_TEXT_H
#define MORLIX_TREE_MESSAGE_TEXT_H

#include <string>

namespace morlix::tree {

// A library message without the line end ("\r\n" or "\n") it carries; ""
// for null.
inline std::string WithoutLineEnd(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace morlix::tree

#endif  // MORLIX_TREE_MESSAGE_TEXT_H

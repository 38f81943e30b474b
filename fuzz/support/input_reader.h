// The fuzz input taken a byte at a time: past its end every byte reads 0, so
// a target never has to check what is left before it takes a choice.
#ifndef FUZZ_SUPPORT_INPUT_READER_H
#define FUZZ_SUPPORT_INPUT_READER_H

#include <cstddef>
#include <cstdint>

namespace morlix::fuzz {

struct Reader {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
};

}  // namespace morlix::fuzz

#endif  // FUZZ_SUPPORT_INPUT_READER_H

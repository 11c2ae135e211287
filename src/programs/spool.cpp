// SPDX-License-Identifier: MIT
#include "programs/spool.hpp"

#include "platform/platform.hpp"

namespace {

// Copies the input in one pass through a single static buffer, so two calls must not overlap.
constexpr std::size_t block_size = 128 * 1024;
unsigned char block[block_size];

} // namespace

spooled spool(std::FILE* in, std::uint64_t limit, std::FILE*& copy, std::uint64_t& n) {
    copy = nullptr;
    n = 0;
    std::size_t got;
    while ((got = std::fread(block, 1, block_size, in)) > 0) {
        n += got;
        if (n > limit) {
            return spooled::too_large;
        }
        // The copy is made only once the input has given its first bytes.
        if (!copy && !(copy = platform::temporary_file())) {
            return spooled::copy_failed;
        }
        if (std::fwrite(block, 1, got, copy) != got) {
            return spooled::copy_failed;
        }
    }
    // A zero from fread means either end of input or an error, and only ferror tells them apart.
    if (std::ferror(in)) {
        return spooled::read_failed;
    }
    // Flushing forces out bytes still buffered, so a full disk is reported here.
    if (copy && (std::fflush(copy) != 0 || std::fseek(copy, 0, SEEK_SET) != 0)) {
        return spooled::copy_failed;
    }
    return spooled::done;
}

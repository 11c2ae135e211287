// SPDX-License-Identifier: MIT
#include "programs/conversion.hpp"

#include "platform/platform.hpp"
#include "signal/wav_image.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace {

// To a pipe, a device or standard output: one pass in order, through the
// streams.
constexpr std::size_t tape_block = 128 * 1024;
alignas(64) unsigned char tape[tape_block];

conversion in_order(std::FILE* in, std::uint64_t n, std::FILE* out) {
    for (std::uint64_t left = n; left > 0;) {
        const std::size_t want = left < tape_block ? static_cast<std::size_t>(left) : tape_block;
        if (std::fread(tape, 1, want, in) != want) {
            return conversion::read_failed;
        }
        if (!write_samples(tape, want, out)) {
            return conversion::write_failed;
        }
        left -= want;
    }
    return conversion::done;
}

// To a regular file: the WAV file is cut into blocks counted from its first
// byte, and two workers take every other block, each expanding its block
// while the other's is being written and writing it at its own place. Writing
// costs far more than expanding, so this runs at the speed of the writes.
// Every block but the last covers whole pages of the file.
//
// Most tape images are small, and their run is mostly start-up: a WAV file
// under a few MiB is written by one worker in small blocks, which touch few
// fresh pages of memory, and no second thread is started for it.
constexpr std::uint64_t small_block = 64 * 1024;
constexpr std::uint64_t large_block = 512 * 1024;
constexpr std::uint64_t large_wav = 8 * 1024 * 1024;
constexpr int workers = 2;

struct worker_buffers {
    // A block begins and ends in the middle of a tape byte's samples.
    unsigned char tape[large_block / 8 + 2];
    unsigned char samples[large_block + 16];
};
worker_buffers buffers[workers];

// The first failure of any worker; the others stop at their next block.
std::atomic<conversion> failure{conversion::done};

void fail_with(conversion what) {
    conversion none = conversion::done;
    failure.compare_exchange_strong(none, what);
}

void write_blocks(int first_block, int stride, std::uint64_t wav_block, std::FILE* in,
                  std::uint64_t n, std::FILE* out) {
    worker_buffers& buffer = buffers[first_block];
    const std::uint64_t samples_end = 8 * n;
    for (std::uint64_t block = static_cast<std::uint64_t>(first_block);
         failure.load() == conversion::done; block += static_cast<std::uint64_t>(stride)) {
        // The block's samples, numbered from the first sample of the file.
        const std::uint64_t block_start = block * wav_block;
        const std::uint64_t first = block == 0 ? 0 : block_start - header_size;
        const std::uint64_t last = std::min(block_start + wav_block - header_size, samples_end);
        if (first >= last) {
            return;
        }
        const std::uint64_t tape_first = first / 8;
        const auto count = static_cast<std::size_t>((last + 7) / 8 - tape_first);
        if (!platform::read_at(in, buffer.tape, count, tape_first)) {
            fail_with(conversion::read_failed);
            return;
        }
        expand_samples(buffer.tape, count, buffer.samples);
        if (!platform::write_at(out, buffer.samples + first % 8,
                                static_cast<std::size_t>(last - first), header_size + first)) {
            fail_with(conversion::write_failed);
            return;
        }
    }
}

conversion in_blocks(std::FILE* in, std::uint64_t n, std::FILE* out) {
    // The header goes first, through the stream.
    if (std::fflush(out) != 0) {
        return conversion::write_failed;
    }
    const bool large = header_size + 8 * n >= large_wav;
    const std::uint64_t wav_block = large ? large_block : small_block;
    std::thread helper;
    if (large && platform::processors() > 1 && !platform::output_emptied_when_undone()) {
        try {
            helper = std::thread(write_blocks, 1, workers, wav_block, in, n, out);
        } catch (const std::system_error&) {
            // No second thread to be had: one worker takes every block.
        }
    }
    write_blocks(0, helper.joinable() ? workers : 1, wav_block, in, n, out);
    if (helper.joinable()) {
        helper.join();
    }
    return failure.load();
}

} // namespace

conversion write_tape_samples(std::FILE* in, std::uint64_t n, std::FILE* out) {
    std::uint64_t size;
    if (platform::regular_file_size(in, size) && platform::output_takes_writes_at_offsets()) {
        return in_blocks(in, n, out);
    }
    return in_order(in, n, out);
}

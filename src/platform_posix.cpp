#include "platform.hpp"

#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The output to remove on a failure or an interrupt. Read by the signal
// handler, so it is fixed before armed is set and only lstat and unlink touch
// it there.
std::string output_path;
dev_t output_device;
ino_t output_inode;
volatile std::sig_atomic_t armed = 0;

const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Safe to call from a signal handler.
void remove_if_ours() {
    if (!armed) {
        return;
    }
    armed = 0;
    struct stat now;
    if (lstat(output_path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_dev == output_device && now.st_ino == output_inode) {
        unlink(output_path.c_str());
    }
}

extern "C" void on_interrupt(int signal_number) {
    remove_if_ours();
    // End the way the signal would have ended the process.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void catch_interrupts() {
    for (int signal_number : interrupts) {
        struct sigaction action {};
        // A signal that the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) {
            continue;
        }
        action = {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        for (int other : interrupts) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(signal_number, &action, nullptr);
    }
}

} // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void print_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::FILE* open_input(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    struct stat status;
    if (in && (fstat(fileno(in), &status) != 0 || S_ISDIR(status.st_mode))) {
        std::fclose(in);
        return nullptr;
    }
    return in;
}

bool regular_file_size(std::FILE* in, std::uint64_t& size) {
    struct stat status;
    if (fstat(fileno(in), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

namespace {

// Moves size bytes at offset with pread or pwrite, as many calls as it takes.
template <typename Transfer, typename Byte>
bool transfer_at(Transfer transfer, int file, Byte* at, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t moved = transfer(file, at, size, static_cast<off_t>(offset));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        at += moved;
        size -= static_cast<std::size_t>(moved);
        offset += static_cast<std::uint64_t>(moved);
    }
    return true;
}

} // namespace

bool read_at(std::FILE* in, void* data, std::size_t size, std::uint64_t offset) {
    return transfer_at(pread, fileno(in), static_cast<char*>(data), size, offset);
}

bool write_at(std::FILE* out, const void* data, std::size_t size, std::uint64_t offset) {
    return transfer_at(pwrite, fileno(out), static_cast<const char*>(data), size, offset);
}

std::FILE* temporary_file() {
    return std::tmpfile();
}

bool same_file(std::FILE* in, const std::string& path) {
    struct stat a;
    struct stat b;
    return fstat(fileno(in), &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::FILE* open_output(const std::string& path) {
    catch_interrupts();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    struct stat opened;
    struct stat named;
    // Only a regular file reached by its own name is ever removed: never a
    // FIFO, a device, or a link such as /dev/stdout.
    if (out && fstat(fileno(out), &opened) == 0 && S_ISREG(opened.st_mode) &&
        lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        sigset_t block;
        sigset_t previous;
        sigemptyset(&block);
        for (int signal_number : interrupts) {
            sigaddset(&block, signal_number);
        }
        sigprocmask(SIG_BLOCK, &block, &previous);
        output_path = path;
        output_device = opened.st_dev;
        output_inode = opened.st_ino;
        armed = 1;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    return out;
}

void remove_output() {
    remove_if_ours();
}

void keep_output() {
    armed = 0;
}

} // namespace platform

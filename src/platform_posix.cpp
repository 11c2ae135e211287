// SPDX-License-Identifier: MIT
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <optional>

#include <pthread.h>
#include <sched.h>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The output to undo on a failure or an interrupt. Read by the signal
// handler, so it is fixed before armed is set, and only lstat, unlink and
// ftruncate touch it there. The descriptor is a copy of the stream's own, so
// that the file can still be emptied after the stream is closed.
std::string output_path;
dev_t output_device;
ino_t output_inode;
int output_descriptor = -1;
bool output_named = false; // path is the file itself, not a link to it
volatile std::sig_atomic_t armed = 0;

const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

// SIGINT, SIGTERM and SIGHUP as a signal set.
sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupts) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Holds back SIGINT, SIGTERM and SIGHUP for its lifetime; one that arrives
// meanwhile is delivered when it ends.
class interrupts_held {
  public:
    interrupts_held() {
        const sigset_t held = interrupt_set();
        pthread_sigmask(SIG_BLOCK, &held, &previous);
    }
    ~interrupts_held() {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;

  private:
    sigset_t previous;
};

// Safe to call from a signal handler.
void undo_output() {
    if (!armed) {
        return;
    }
    armed = 0;
    if (!output_named) {
        // Nothing more can be done if this fails.
        const int emptied = ftruncate(output_descriptor, 0);
        static_cast<void>(emptied);
        return;
    }
    // Only if the name still leads to the file this run wrote.
    struct stat now;
    if (lstat(output_path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_dev == output_device && now.st_ino == output_inode) {
        unlink(output_path.c_str());
    }
}

extern "C" void on_interrupt(int signal_number) {
    undo_output();
    // End the way the signal would have ended the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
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
        action.sa_mask = interrupt_set();
        sigaction(signal_number, &action, nullptr);
    }
}

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void print_line(const std::string& text, bool on_error_stream) {
    std::FILE* stream = on_error_stream ? stderr : stdout;
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

bool is_standard_output(const std::string& path) {
    struct stat named;
    struct stat output;
    return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &output) == 0 &&
           same_identity(named, output);
}

void fail_writes_past_size_limit() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

unsigned processors() {
#ifdef __linux__
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&usable));
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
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
    return fstat(fileno(in), &a) == 0 && stat(path.c_str(), &b) == 0 && same_identity(a, b);
}

std::FILE* open_output(const std::string& path) {
    catch_interrupts();
    // Creating or truncating a regular file and arming its removal happen
    // with interrupts held, so that no interrupt leaves it emptied or new.
    // Opening a FIFO or a device may wait for the other end, and it is never
    // undone, so interrupts stay open for that.
    struct stat before;
    const bool regular = stat(path.c_str(), &before) != 0 || S_ISREG(before.st_mode);
    std::optional<interrupts_held> held;
    if (regular) {
        held.emplace();
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    struct stat opened;
    if (!out || fstat(fileno(out), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return out;
    }
    const int descriptor = dup(fileno(out));
    if (descriptor < 0) {
        std::fclose(out);
        return nullptr;
    }
    // Removed by name only when the path leads to the file itself; through a
    // symbolic link or /dev/stdout the name is not the file's own.
    struct stat named;
    output_named =
        lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && same_identity(named, opened);
    output_path = path;
    output_device = opened.st_dev;
    output_inode = opened.st_ino;
    output_descriptor = descriptor;
    armed = 1;
    return out;
}

void remove_output() {
    const interrupts_held held;
    undo_output();
}

bool output_emptied_when_undone() {
    return armed && !output_named;
}

bool finish_output(std::FILE* out) {
    const bool flushed = std::fflush(out) == 0;
    const bool closed = std::fclose(out) == 0;
    if (flushed && closed) {
        armed = 0;
    }
    return flushed && closed;
}

bool error_stream_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

void print_status(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace platform

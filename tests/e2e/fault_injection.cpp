// SPDX-License-Identifier: MIT
// A fault-injection library for the end-to-end tests, loaded with LD_PRELOAD
// (glibc Linux). It makes chosen calls of the program fail, or return short,
// or raises a signal around them, as no real device does on demand.
//
//   BITPULSE_FAULTS="CALL:N:ACTION[,CALL:N:ACTION...]"
//
// CALL is fwrite, fflush, fclose, fread, pwrite, pread, fopen, open, unlink,
// linkat or rename (with the checked forms that _FORTIFY_SOURCE uses counted
// as the plain ones, and open64 as open), or tmpfile, the opens of an
// unnamed file (O_TMPFILE) counted apart; N counts that call's uses from 1;
// ACTION is one of
//   EIO, ENOSPC  fail with that error (fclose still closes the stream)
//   EOPNOTSUPP   fail as a file system without that feature does
//   EPERM, ENOENT  fail as a call that the system does not allow here does
//   EINTR        fail with EINTR, as an interrupted call does
//   short        move half of what was asked (pwrite, pread, fwrite, fread)
//   SIGINT       raise SIGINT just after the call (fopen, open) or just
//                before it (the others)
// When BITPULSE_FAULTS_LOADED names a file, it is created when the library
// loads, so that a test can tell that the library is in use.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class action {
    none,
    fail_eio,
    fail_enospc,
    fail_eopnotsupp,
    fail_eperm,
    fail_enoent,
    fail_eintr,
    half,
    raise_sigint
};

struct rule {
    char call[16];
    long nth;
    action what;
};

rule rules[8];
int rule_count = 0;

template <typename Function> Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using open_function = int (*)(const char*, int, ...);

action parse_action(const char* word) {
    if (std::strcmp(word, "EIO") == 0) {
        return action::fail_eio;
    }
    if (std::strcmp(word, "ENOSPC") == 0) {
        return action::fail_enospc;
    }
    if (std::strcmp(word, "EOPNOTSUPP") == 0) {
        return action::fail_eopnotsupp;
    }
    if (std::strcmp(word, "EPERM") == 0) {
        return action::fail_eperm;
    }
    if (std::strcmp(word, "ENOENT") == 0) {
        return action::fail_enoent;
    }
    if (std::strcmp(word, "EINTR") == 0) {
        return action::fail_eintr;
    }
    if (std::strcmp(word, "short") == 0) {
        return action::half;
    }
    if (std::strcmp(word, "SIGINT") == 0) {
        return action::raise_sigint;
    }
    return action::none;
}

// Runs as the library loads, before the program has any thread of its own.
// NOLINTBEGIN(concurrency-mt-unsafe)
__attribute__((constructor)) void load() {
    if (const char* loaded = std::getenv("BITPULSE_FAULTS_LOADED")) {
        // Not counted as one of the program's opens.
        static auto original = real<open_function>("open64");
        const int marker = original(loaded, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (marker >= 0) {
            close(marker);
        }
    }
    const char* spec = std::getenv("BITPULSE_FAULTS");
    if (!spec) {
        return;
    }
    char text[256];
    std::snprintf(text, sizeof text, "%s", spec);
    char* save = nullptr;
    for (char* item = strtok_r(text, ",", &save); item && rule_count < 8;
         item = strtok_r(nullptr, ",", &save)) {
        char call[16];
        long nth;
        char word[16];
        if (std::sscanf(item, "%15[^:]:%ld:%15s", call, &nth, word) == 3) {
            rule& r = rules[rule_count++];
            std::snprintf(r.call, sizeof r.call, "%s", call);
            r.nth = nth;
            r.what = parse_action(word);
        }
    }
}
// NOLINTEND(concurrency-mt-unsafe)

// Counts a use of call and returns what to do to it.
action next(const char* call) {
    constexpr int calls = 12;
    static long counts[calls];
    static const char* names[calls] = {"fwrite", "fflush", "fclose", "fread",  "pwrite",  "pread",
                                       "fopen",  "open",   "unlink", "linkat", "tmpfile", "rename"};
    int index = 0;
    while (index < calls - 1 && std::strcmp(names[index], call) != 0) {
        ++index;
    }
    const long count = __atomic_add_fetch(&counts[index], 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < rule_count; ++i) {
        if (rules[i].nth == count && std::strcmp(rules[i].call, call) == 0) {
            return rules[i].what;
        }
    }
    return action::none;
}

// Applies a failing action: sets errno and returns true, or raises SIGINT
// and returns false.
bool fails(action what) {
    switch (what) {
    case action::fail_eio:
        errno = EIO;
        return true;
    case action::fail_enospc:
        errno = ENOSPC;
        return true;
    case action::fail_eopnotsupp:
        errno = EOPNOTSUPP;
        return true;
    case action::fail_eperm:
        errno = EPERM;
        return true;
    case action::fail_enoent:
        errno = ENOENT;
        return true;
    case action::fail_eintr:
        errno = EINTR;
        return true;
    case action::raise_sigint:
        std::raise(SIGINT);
        return false;
    default:
        return false;
    }
}

// The positional calls, by both of their names.
template <typename Byte>
ssize_t transfer(const char* call, ssize_t (*original)(int, Byte*, std::size_t, off64_t), int file,
                 Byte* data, std::size_t size, off64_t offset) {
    const action what = next(call);
    if (what == action::half && size > 1) {
        return original(file, data, size / 2, offset);
    }
    if (fails(what)) {
        return -1;
    }
    return original(file, data, size, offset);
}

std::FILE* opened(std::FILE* stream) {
    if (next("fopen") == action::raise_sigint) {
        std::raise(SIGINT);
    }
    return stream;
}

// open and its other names. The mode is there when the call creates a file.
int open_file(open_function original, const char* path, int flags, mode_t mode) {
    action what = next("open");
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        const action unnamed = next("tmpfile");
        what = unnamed == action::none ? what : unnamed;
    }
#endif
    if (what != action::raise_sigint && fails(what)) {
        return -1;
    }
    const int file = original(path, flags, mode);
    if (what == action::raise_sigint) {
        std::raise(SIGINT);
    }
    return file;
}

// True if a call of open with flags passes a mode.
bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// fwrite and fread: a short count is a failure for the caller to see.
template <typename Byte>
std::size_t stream_transfer(const char* call,
                            std::size_t (*original)(Byte*, std::size_t, std::size_t, FILE*),
                            Byte* data, std::size_t size, std::size_t count, std::FILE* stream) {
    const action what = next(call);
    if (what == action::half && count > 1) {
        return original(data, size, count / 2, stream);
    }
    if (fails(what)) {
        return 0;
    }
    return original(data, size, count, stream);
}

} // namespace

extern "C" {

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream) {
    static auto original =
        real<std::size_t (*)(const void*, std::size_t, std::size_t, FILE*)>("fwrite");
    return stream_transfer("fwrite", original, data, size, count, stream);
}

std::size_t fread(void* data, std::size_t size, std::size_t count, std::FILE* stream) {
    static auto original = real<std::size_t (*)(void*, std::size_t, std::size_t, FILE*)>("fread");
    return stream_transfer("fread", original, data, size, count, stream);
}

// The forms a program built with _FORTIFY_SOURCE calls where it cannot prove
// the buffer large enough: the C library's names, reserved to it.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
std::size_t __fread_chk(void* data, std::size_t, std::size_t size, std::size_t count,
                        std::FILE* stream) {
    return fread(data, size, count, stream);
}

int fflush(std::FILE* stream) {
    static auto original = real<int (*)(FILE*)>("fflush");
    if (fails(next("fflush"))) {
        return EOF;
    }
    return original(stream);
}

int fclose(std::FILE* stream) {
    static auto original = real<int (*)(FILE*)>("fclose");
    const action what = next("fclose");
    const int closed = original(stream);
    return fails(what) ? EOF : closed;
}

ssize_t pwrite64(int file, const void* data, std::size_t size, off64_t offset) {
    static auto original = real<ssize_t (*)(int, const void*, std::size_t, off64_t)>("pwrite64");
    return transfer("pwrite", original, file, data, size, offset);
}

ssize_t pwrite(int file, const void* data, std::size_t size, off_t offset) {
    return pwrite64(file, data, size, offset);
}

ssize_t pread64(int file, void* data, std::size_t size, off64_t offset) {
    static auto original = real<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
    return transfer("pread", original, file, data, size, offset);
}

ssize_t pread(int file, void* data, std::size_t size, off_t offset) {
    return pread64(file, data, size, offset);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __pread64_chk(int file, void* data, std::size_t size, off64_t offset, std::size_t) {
    return pread64(file, data, size, offset);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __pread_chk(int file, void* data, std::size_t size, off_t offset, std::size_t) {
    return pread64(file, data, size, offset);
}

std::FILE* fopen(const char* path, const char* mode) {
    static auto original = real<FILE* (*)(const char*, const char*)>("fopen");
    return opened(original(path, mode));
}

std::FILE* fopen64(const char* path, const char* mode) {
    static auto original = real<FILE* (*)(const char*, const char*)>("fopen64");
    return opened(original(path, mode));
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (takes_mode(flags)) {
        std::va_list arguments;
        va_start(arguments, flags);
        // The analyzer loses the va_start above when it checks several files.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    static auto original = real<open_function>("open");
    return open_file(original, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (takes_mode(flags)) {
        std::va_list arguments;
        va_start(arguments, flags);
        // The analyzer loses the va_start above when it checks several files.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    static auto original = real<open_function>("open64");
    return open_file(original, path, flags, mode);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __open_2(const char* path, int flags) {
    static auto original = real<open_function>("open");
    return open_file(original, path, flags, 0);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __open64_2(const char* path, int flags) {
    static auto original = real<open_function>("open64");
    return open_file(original, path, flags, 0);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    static auto original = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (fails(next("linkat"))) {
        return -1;
    }
    return original(from_folder, from, to_folder, to, flags);
}

int rename(const char* from, const char* to) {
    static auto original = real<int (*)(const char*, const char*)>("rename");
    if (fails(next("rename"))) {
        return -1;
    }
    return original(from, to);
}

int unlink(const char* path) {
    static auto original = real<int (*)(const char*)>("unlink");
    if (fails(next("unlink"))) {
        return -1;
    }
    return original(path);
}
}

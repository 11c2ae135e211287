// SPDX-License-Identifier: MIT
#include "platform/posix.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

namespace platform {

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interrupts) {
        sigaddset(&set, signal_number);
    }
    return set;
}

namespace {

// How the output of open_output is written, and how it is undone.
enum class output_kind {
    direct,          // a pipe, FIFO or device: nothing to undo
    unnamed,         // an unnamed file in the final folder: given its name when complete
    named_temporary, // a temporary name in the final folder: renamed when complete
    in_place,        // the existing file itself: emptied on failure
    standard_output, // standard output redirected to a file: cut back on failure
};

// The output. Read by the signal handler, so it is fixed before armed is
// set, and only lstat, unlink and ftruncate touch it there. The descriptor is
// a copy of the stream's own, so that the file can still be named, removed
// or emptied after the stream is closed.
output_kind kind = output_kind::direct;
std::string final_path;     // where the output goes, symbolic links followed
std::string temporary_path; // its temporary name (named_temporary)
dev_t temporary_device;
ino_t temporary_inode;
bool replacing = false; // a file is at final_path, and its place is taken by rename
int output_descriptor = -1;
// A copy of the descriptor of a named temporary: it keeps the lock that
// tells other runs that this one lives until the temporary has its place.
int temporary_lock = -1;
off_t output_start = 0; // where the run's bytes begin: undone back to there
volatile std::sig_atomic_t armed = 0;
// Set for a file written beside a file it replaces: its writeback starts
// as it is written, so that the sync before its rename has little left.
bool writeback_as_written = false;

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

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Safe to call from a signal handler.
void undo_output() {
    if (!armed) {
        return;
    }
    armed = 0;
    switch (kind) {
    case output_kind::named_temporary: {
        // Only if the name still leads to the file this run wrote.
        struct stat now;
        if (lstat(temporary_path.c_str(), &now) == 0 && now.st_dev == temporary_device &&
            now.st_ino == temporary_inode) {
            unlink(temporary_path.c_str());
        }
        break;
    }
    case output_kind::in_place:
    case output_kind::standard_output: {
        // Nothing more can be done if this fails.
        const int emptied = ftruncate(output_descriptor, output_start);
        static_cast<void>(emptied);
        break;
    }
    case output_kind::direct:
    case output_kind::unnamed:
        // An unnamed file goes with its last descriptor.
        break;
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

// Only an output with a name to remove or a file to empty needs the handler;
// anything else is undone by the signal's own ending of the process.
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

} // namespace

namespace {

// The standard streams that were closed when the process started.
bool closed_at_start[3] = {false, false, false};

// True if name spells standard stream descriptor: /dev/stdin, /dev/fd/0,
// /proc/self/fd/0 and the like.
bool spells_stream(const std::string& name, int descriptor) {
    static const char* const own_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    const std::string number = std::to_string(descriptor);
    const std::string own_process = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string& folder : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own_process}) {
        if (name == folder + number) {
            return true;
        }
    }
    return name == own_names[descriptor];
}

// True if path names a standard stream that was closed at start, directly
// or through symbolic links (/dev/stdin leads to /proc/self/fd/0). Such a
// path fails to open, as it would in the shell, even though the program has
// the null device in the stream's place.
bool names_closed_stream(const std::string& path) {
    std::string at = path;
    char target[4096];
    for (int depth = 0; depth < 40; ++depth) {
        for (int descriptor = 0; descriptor <= 2; ++descriptor) {
            if (closed_at_start[descriptor] && spells_stream(at, descriptor)) {
                return true;
            }
        }
        const ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
            return false;
        }
        const std::string link(target, static_cast<std::size_t>(length));
        const std::size_t slash = at.rfind('/');
        if (link[0] == '/' || slash == std::string::npos) {
            at = link;
        } else {
            at.resize(slash + 1);
            at += link;
        }
    }
    return false;
}

} // namespace

void open_closed_standard_streams() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        closed_at_start[descriptor] = true;
        // The lowest free descriptor is this one. Without a null device, a
        // directory holds the place: reads and writes on it fail.
        if (open("/dev/null", O_RDWR) < 0) {
            open("/", O_RDONLY | O_DIRECTORY);
        }
    }
}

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

namespace {

// A stream on a copy of descriptor, which the stream's closing leaves open.
std::FILE* stream_on_copy(int descriptor, const char* mode) {
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(copy, mode);
    if (!stream) {
        close(copy);
    }
    return stream;
}

} // namespace

std::FILE* open_input(const std::string& path) {
    if (names_closed_stream(path)) {
        return nullptr;
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        // A socket cannot be opened again by name, only read.
        struct stat named;
        struct stat input;
        if (stat(path.c_str(), &named) == 0 && fstat(STDIN_FILENO, &input) == 0 &&
            same_identity(named, input)) {
            in = stream_on_copy(STDIN_FILENO, "rb");
        }
    }
    struct stat status;
    if (in && (fstat(fileno(in), &status) != 0 || S_ISDIR(status.st_mode))) {
        std::fclose(in);
        return nullptr;
    }
    return in;
}

namespace {

// True if descriptor is a file of one of the kernel's pseudo file systems
// (/proc, /sys and their kind), whose stated size (0, or 4096 for any
// attribute in /sys) is not what it holds: it is read to its end.
bool on_pseudo_file_system(int descriptor) {
#ifdef __linux__
    struct statfs system;
    if (fstatfs(descriptor, &system) != 0) {
        return false;
    }
    // proc, sysfs, debugfs, tracefs, securityfs, configfs, cgroup, cgroup2
    constexpr unsigned long pseudo[] = {0x9fa0,     0x62656572, 0x64626720, 0x74726163,
                                        0x73636673, 0x62656570, 0x27e0eb,   0x63677270};
    for (const unsigned long kind : pseudo) {
        if (static_cast<unsigned long>(system.f_type) == kind) {
            return true;
        }
    }
#else
    static_cast<void>(descriptor);
#endif
    return false;
}

} // namespace

bool regular_file_size(std::FILE* in, std::uint64_t& size) {
    struct stat status;
    if (fstat(fileno(in), &status) != 0 || !S_ISREG(status.st_mode) ||
        on_pseudo_file_system(fileno(in))) {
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
    if (!transfer_at(pwrite, fileno(out), static_cast<const char*>(data), size, offset)) {
        return false;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // A file that replaces another starts on its way to the disk as it is
    // written, while the next block is made, rather than all at once in the
    // sync before its rename.
    if (writeback_as_written) {
        sync_file_range(fileno(out), static_cast<off_t>(offset), static_cast<off_t>(size),
                        SYNC_FILE_RANGE_WRITE);
    }
#endif
    return true;
}

std::string temporary_folder() {
    // The folder the user names for temporary files, as other programs
    // have it, else /tmp.
    const char* named = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): nothing sets it
    return named && *named ? named : "/tmp";
}

std::FILE* temporary_file() {
    const std::string folder = temporary_folder();
    int file = -1;
#ifdef O_TMPFILE
    file = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (file < 0) {
        std::string name = folder + "/bitpulse-XXXXXX";
        file = mkstemp(&name[0]);
        if (file >= 0) {
            unlink(name.c_str());
        }
    }
    std::FILE* stream = file < 0 ? nullptr : fdopen(file, "w+b");
    if (!stream && file >= 0) {
        close(file);
    }
    return stream;
}

bool same_file(std::FILE* in, const std::string& path) {
    struct stat a;
    struct stat b;
    return fstat(fileno(in), &a) == 0 && stat(path.c_str(), &b) == 0 && same_identity(a, b);
}

namespace {

// The folder of path: "." for a bare name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What path leads to through symbolic links: the file to replace, which may
// not exist yet.
std::string follow_links(const std::string& path) {
    std::string at = path;
    char target[4096];
    for (int depth = 0; depth < 40; ++depth) {
        const ssize_t length = readlink(at.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) == sizeof target) {
            break;
        }
        const std::string link(target, static_cast<std::size_t>(length));
        const std::size_t slash = at.rfind('/');
        if (link[0] == '/' || slash == std::string::npos) {
            at = link;
        } else {
            at.resize(slash + 1);
            at += link;
        }
    }
    return at;
}

// A name beside path that no file is likely to have: the base name hidden,
// shortened to fit, and a number made of the process and the clock.
std::string temporary_name(const std::string& path) {
    static unsigned count = 0;
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mixed = static_cast<unsigned long>(now.tv_nsec) * 2654435761UL ^
                          static_cast<unsigned long>(getpid()) << 16 ^ ++count;
    char digits[9];
    for (char& digit : digits) {
        digit = "0123456789abcdef"[mixed & 15];
        mixed >>= 4;
    }
    digits[8] = '\0';
    return path.substr(0, base) + "." + path.substr(base, 200) + "." + digits + ".tmp";
}

// The name through which /proc gives the file of descriptor.
std::string descriptor_name(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// Gives the unnamed file of descriptor the name path: by its descriptor,
// which recent systems allow the process that opened it, else through /proc.
// False with errno set: EEXIST if path exists; ENOENT or EPERM if neither
// way is open here.
bool give_name(int descriptor, const std::string& path) {
#ifdef AT_EMPTY_PATH
    if (linkat(descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno != ENOENT && errno != EPERM) {
        return false;
    }
#endif
    return linkat(AT_FDCWD, descriptor_name(descriptor).c_str(), AT_FDCWD, path.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

// Puts what descriptor holds on the disk before it takes the name of the
// file it replaces. Otherwise the rename itself may have to write the data
// out first (ext4 does, for a file renamed over another), a long moment in
// which a kill would leave the complete file under its temporary name, and
// a crash could leave an empty file where the old one was. A new file is
// named at once: nothing is written out for a name that replaces none, and
// writing it out would make the run wait for the disk.
bool on_its_way(int descriptor) {
    return !replacing || fdatasync(descriptor) == 0;
}

// Makes the names in folder last. A file system that cannot sync a
// folder (some network and FUSE ones) refuses with EINVAL: nothing to do.
bool sync_folder(const std::string& folder) {
    const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        // A folder the user may search but not read keeps its names unsynced.
        return errno == EACCES;
    }
    const bool synced = fsync(opened) == 0 || errno == EINVAL;
    return close(opened) == 0 && synced;
}

// busy: the file at final_path cannot be replaced by a rename (a file
// mounted on its own place), but may be written over.
enum class naming { done, failed, impossible, busy };

naming naming_failure() {
    return errno == ENOENT || errno == EPERM ? naming::impossible : naming::failed;
}

naming rename_failure() {
    return errno == EBUSY ? naming::busy : naming::failed;
}

// Copies the size bytes of from into to, from their start.
bool copy_contents(int from, int to, off_t size) {
    static char buffer[64 * 1024];
    for (off_t at = 0; at < size;) {
        const ssize_t got = pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || !transfer_at(pwrite, to, buffer, static_cast<std::size_t>(got),
                                     static_cast<std::uint64_t>(at))) {
            return false;
        }
        at += got;
    }
    return true;
}

// Puts the complete unnamed output at final_path.
naming name_unnamed() {
    if (!replacing) {
        if (give_name(output_descriptor, final_path)) {
            return naming::done;
        }
        if (errno != EEXIST) {
            return naming_failure();
        }
    }
    // A name beside it, then moved over the file there: a rename replaces it
    // at once, where a link would not.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(final_path);
        if (give_name(output_descriptor, name)) {
            if (rename(name.c_str(), final_path.c_str()) == 0) {
                return naming::done;
            }
            const naming failure = rename_failure();
            unlink(name.c_str());
            return failure;
        }
        if (errno != EEXIST) {
            return naming_failure();
        }
    }
    return naming::failed;
}

// Every temporary holds an exclusive lock while its run lives: a run on the
// same path removes only a temporary whose lock it can take, one that a
// killed run or a power cut left. False if another run holds it. A file
// system without locks lets the run go on.
bool lock_temporary(int descriptor) {
    return flock(descriptor, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP ||
           errno == EINVAL;
}

// True if name is one of temporary_name's names for a file whose base name
// begins as base: the hidden base name, eight hex digits and ".tmp".
bool names_temporary(const std::string& name, const std::string& base) {
    constexpr std::size_t digits = 8;
    const std::size_t start = base.size() + 2;
    if (name.size() != start + digits + 4 || name.compare(0, 1, ".") != 0 ||
        name.compare(1, base.size(), base) != 0 || name[start - 1] != '.' ||
        name.compare(start + digits, 4, ".tmp") != 0) {
        return false;
    }
    for (std::size_t at = start; at < start + digits; ++at) {
        if (std::strchr("0123456789abcdef", name[at]) == nullptr) {
            return false;
        }
    }
    return true;
}

// Removes the temporaries of final_path that earlier runs left behind
// (killed, or cut short by a crash) and whose run is gone: its lock is free.
// One whose run lives holds its lock, and stays.
void remove_left_temporaries() {
    const std::size_t slash = final_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
    const std::string base = final_path.substr(folder.size(), 200);
    DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) {
        return;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread reads this listing
    while (const dirent* entry = readdir(listing)) {
        if (!names_temporary(entry->d_name, base)) {
            continue;
        }
        const std::string name = folder + entry->d_name;
        const int left = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        struct stat now;
        if (left >= 0 && fstat(left, &opened) == 0 && S_ISREG(opened.st_mode) &&
            flock(left, LOCK_EX | LOCK_NB) == 0 && lstat(name.c_str(), &now) == 0 &&
            same_identity(opened, now)) {
            unlink(name.c_str());
        }
        if (left >= 0) {
            close(left);
        }
    }
    closedir(listing);
}

// A new file under a temporary name beside final_path, created with mode,
// locked, and armed to be removed; interrupts are held by the caller. Its
// descriptor, or -1 with errno set.
int open_named_temporary(mode_t mode) {
    catch_interrupts();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary_name(final_path);
        const int named = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (named < 0 && errno != EEXIST) {
            return -1;
        }
        if (named < 0) {
            continue;
        }
        // Locked, and still under its name: a run removing left temporaries
        // may have taken it between its creation and its lock.
        struct stat status;
        struct stat now;
        if (fstat(named, &status) != 0) {
            close(named);
            unlink(name.c_str());
            return -1;
        }
        if (!lock_temporary(named) || lstat(name.c_str(), &now) != 0 ||
            !same_identity(status, now)) {
            close(named);
            continue;
        }
        const int lock = fcntl(named, F_DUPFD_CLOEXEC, 0);
        if (lock < 0) {
            close(named);
            unlink(name.c_str());
            return -1;
        }
        if (temporary_lock >= 0) {
            close(temporary_lock);
        }
        temporary_lock = lock;
        kind = output_kind::named_temporary;
        temporary_path = name;
        temporary_device = status.st_dev;
        temporary_inode = status.st_ino;
        armed = 1;
        return named;
    }
    return -1;
}

#ifdef __linux__
// Of the extended attributes, a file takes over the access ACL and the
// user's own attributes ("user.") of the one it replaces. Security labels
// are the system's to give.
const char* const access_acl = "system.posix_acl_access";

// The value of the extended attribute name of descriptor; empty if it has
// none or it cannot be read.
std::vector<char> attribute(int descriptor, const char* name) {
    for (;;) {
        const ssize_t size = fgetxattr(descriptor, name, nullptr, 0);
        if (size <= 0) {
            return {};
        }
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(descriptor, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) {
            return {};
        }
    }
}

// The names of the extended attributes of descriptor, each ended by a zero.
std::vector<char> attribute_names(int descriptor) {
    for (;;) {
        const ssize_t size = flistxattr(descriptor, nullptr, 0);
        if (size <= 0) {
            return {};
        }
        std::vector<char> names(static_cast<std::size_t>(size));
        const ssize_t got = flistxattr(descriptor, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno != ERANGE) {
            return {};
        }
    }
}

// The permission bits mode gives its group where access ACL acl stands
// beside them: there, they are the ACL's mask, and the owning group has
// only what its own entry and the mask both allow. A file that could not
// take the ACL keeps that, and no more.
mode_t group_of_acl(mode_t mode, const std::vector<char>& acl) {
    constexpr unsigned owning_group = 0x04;
    const auto at = [&acl](std::size_t index) {
        return static_cast<unsigned>(static_cast<unsigned char>(acl[index]));
    };
    // A version word, then entries of a tag, permissions and an id, little-endian.
    for (std::size_t entry = 4; entry + 8 <= acl.size(); entry += 8) {
        if ((at(entry) | at(entry + 1) << 8) == owning_group) {
            const unsigned allowed = (at(entry + 2) | at(entry + 3) << 8) & 7;
            return (mode & ~static_cast<mode_t>(070)) | (mode & (allowed << 3));
        }
    }
    return mode & ~static_cast<mode_t>(070);
}
#endif

// Gives the new file to what the file from has that others rely on: its
// owner and group where the user may set them, its permission bits, its
// access ACL and its user attributes (Linux), so that no one gains access
// by the replacement. False if the permission bits cannot be set.
bool take_attributes(int from, int to, const struct stat& status) {
    // The permission bits after the owner: a change of owner clears set-user-ID.
    if ((status.st_uid != geteuid() || status.st_gid != getegid()) &&
        fchown(to, status.st_uid, status.st_gid) != 0) {
        const int regrouped = fchown(to, static_cast<uid_t>(-1), status.st_gid);
        static_cast<void>(regrouped);
    }
    mode_t mode = status.st_mode & 07777;
#ifdef __linux__
    const std::vector<char> acl = attribute(from, access_acl);
    if (acl.empty()) {
        // Nor the ACL the folder's default gave the new file.
        const int removed = fremovexattr(to, access_acl);
        static_cast<void>(removed);
    } else {
        mode = group_of_acl(mode, acl);
    }
    bool set = fchmod(to, mode) == 0;
    // Setting the ACL gives the group bits its mask again.
    if (set && !acl.empty()) {
        const int given = fsetxattr(to, access_acl, acl.data(), acl.size(), 0);
        static_cast<void>(given);
    }
    const std::vector<char> names = attribute_names(from);
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        if (std::strncmp(name, "user.", 5) == 0) {
            const std::vector<char> value = attribute(from, name);
            const int given = fsetxattr(to, name, value.data(), value.size(), 0);
            static_cast<void>(given);
        }
    }
    return set;
#else
    static_cast<void>(from);
    return fchmod(to, mode) == 0;
#endif
}

// Where the complete unnamed output cannot be named (an older system
// without /proc, for an unprivileged user): a copy of it under a temporary
// name, to be put in place as such. False if that fails; the copy is then
// still removed by undo_output.
bool copy_beside() {
    struct stat status;
    int copy = -1;
    {
        const interrupts_held held;
        if (fstat(output_descriptor, &status) != 0 || (copy = open_named_temporary(0600)) < 0) {
            return false;
        }
    }
    bool copied = copy_contents(output_descriptor, copy, status.st_size);
    copied = take_attributes(output_descriptor, copy, status) && copied && on_its_way(copy);
    return close(copy) == 0 && copied;
}

// One writer at a time in place: waits until no other run holds the
// exclusive lock of the open file descriptor, then holds it until the
// file's last descriptor closes. Two runs would otherwise mix their bytes.
// A file system without locks (some network ones) lets the run go on.
bool probe_locked(int descriptor) {
    while (flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
        }
    }
    return true;
}

// Where the complete output cannot take the place of the file at
// final_path by a rename (EBUSY: a file mounted there on its own), the file
// is written over with it, as in place: emptied if that fails. The output
// beside it is gone in the end either way.
bool write_over_in_place() {
    int from = -1;
    struct stat status {};
    // Locked first, as any writing in place is: the wait may be interrupted.
    int target = open(final_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (target >= 0 && !probe_locked(target)) {
        close(target);
        target = -1;
    }
    {
        const interrupts_held held;
        from = kind == output_kind::unnamed ? output_descriptor
                                            : open(temporary_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (kind == output_kind::named_temporary) {
            undo_output();
        }
        output_descriptor = -1;
        if (target >= 0 && from >= 0 && fstat(from, &status) == 0 && ftruncate(target, 0) == 0) {
            kind = output_kind::in_place;
            output_descriptor = target;
            output_start = 0;
            armed = 1;
        } else if (target >= 0) {
            close(target);
            target = -1;
        }
    }
    const bool copied =
        kind == output_kind::in_place && armed && copy_contents(from, target, status.st_size);
    if (from >= 0) {
        close(from);
    }
    const interrupts_held held;
    if (!copied) {
        undo_output();
    }
    armed = 0;
    return copied;
}

// True if a file of another owner in folder cannot be replaced: a sticky
// folder (such as /tmp) lets only the owners of the file or of the folder,
// or a privileged user, remove or replace it.
bool owned_by_another_in_sticky_folder(const struct stat& file, const std::string& folder) {
    const uid_t user = geteuid();
    struct stat status;
    return file.st_uid != user && user != 0 && stat(folder.c_str(), &status) == 0 &&
           (status.st_mode & S_ISVTX) != 0 && status.st_uid != user;
}

// A new file beside final_path: unnamed where the system allows it, else
// under a temporary name. Its descriptor, or -1 with errno set.
int open_beside(const std::string& folder) {
#ifdef O_TMPFILE
    // Open for reading too, in case it has to be copied in the end.
    const int unnamed = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        // Locked for the hidden name it may have for a moment in the end.
        lock_temporary(unnamed);
        kind = output_kind::unnamed;
        return unnamed;
    }
#endif
    // Until it takes the mode of the file it replaces, only the user may
    // open it.
    return open_named_temporary(replacing ? 0600 : 0666);
}

// The output to standard output redirected to a file: its own descriptor,
// undone back to where this run began writing.
std::FILE* open_standard_output(const struct stat& output) {
    std::FILE* out = stream_on_copy(STDOUT_FILENO, "wb");
    if (!out || !S_ISREG(output.st_mode)) {
        return out;
    }
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    output_start = (flags & O_APPEND) != 0 ? output.st_size : lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (flags < 0 || output_start < 0) {
        std::fclose(out);
        return nullptr;
    }
    catch_interrupts();
    kind = output_kind::standard_output;
    output_descriptor = STDOUT_FILENO;
    armed = 1;
    return out;
}

// Writes the existing file itself, emptied now and on failure: the last
// resort where it cannot be replaced. Takes over probe, a writable
// descriptor of it.
std::FILE* open_in_place(int probe) {
    fcntl(probe, F_SETFL, 0);
    std::FILE* out = probe_locked(probe) ? stream_on_copy(probe, "wb") : nullptr;
    if (!out) {
        close(probe);
        return nullptr;
    }
    catch_interrupts();
    // Emptied and armed at once, so that no interrupt leaves it emptied
    // without the run having begun, or begun without being undone.
    const interrupts_held held;
    if (ftruncate(probe, 0) != 0) {
        std::fclose(out);
        close(probe);
        return nullptr;
    }
    kind = output_kind::in_place;
    output_descriptor = probe;
    output_start = 0;
    armed = 1;
    return out;
}

} // namespace

std::FILE* open_output(const std::string& path) {
    if (names_closed_stream(path)) {
        return nullptr;
    }
    struct stat named;
    struct stat output;
    const bool exists = stat(path.c_str(), &named) == 0;
    if (!exists && errno != ENOENT) {
        // A loop of symbolic links, a file where a folder should be, a
        // folder the user may not search: nothing there can be written.
        return nullptr;
    }
    if (exists && fstat(STDOUT_FILENO, &output) == 0 && same_identity(named, output)) {
        // Opened again by name, a socket would fail and a file be truncated.
        return open_standard_output(output);
    }
    if (exists && !S_ISREG(named.st_mode)) {
        // A FIFO, a device (or a directory, which fails).
        return std::fopen(path.c_str(), "wb");
    }
    final_path = follow_links(path);
    const std::string folder = folder_of(final_path);
    int probe = -1;
    if (exists) {
        // Written only if the user may write it, as a plain open would have
        // it. O_NONBLOCK: it cannot wait even if it has become a FIFO since.
        probe = open(final_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0 || fstat(probe, &named) != 0 || !S_ISREG(named.st_mode)) {
            if (probe >= 0) {
                close(probe);
            }
            return nullptr;
        }
        if (owned_by_another_in_sticky_folder(named, folder)) {
            return open_in_place(probe);
        }
    }
    remove_left_temporaries();
    replacing = exists;
    // Created and armed with interrupts held: a temporary name never stays.
    std::optional<interrupts_held> held;
    held.emplace();
    const int file = open_beside(folder);
    if (file < 0) {
        const int error = errno;
        held.reset();
        // A folder the user may not write, holding a file the user may.
        if (probe >= 0 && (error == EACCES || error == EPERM || error == EROFS)) {
            return open_in_place(probe);
        }
        if (probe >= 0) {
            close(probe);
        }
        return nullptr;
    }
    if (exists) {
        take_attributes(probe, file, named);
        close(probe);
    }
    std::FILE* out = stream_on_copy(file, "wb");
    if (!out) {
        output_descriptor = file;
        armed = 1;
        undo_output();
        close(file);
        kind = output_kind::direct;
        return nullptr;
    }
    output_descriptor = file;
    writeback_as_written = replacing;
    armed = 1;
    return out;
}

void remove_output() {
    const interrupts_held held;
    undo_output();
}

bool output_takes_writes_at_offsets() {
    return kind == output_kind::unnamed || kind == output_kind::named_temporary ||
           kind == output_kind::in_place;
}

bool output_emptied_when_undone() {
    return armed && (kind == output_kind::in_place || kind == output_kind::standard_output);
}

bool finish_output(std::FILE* out) {
    const bool flushed = std::fflush(out) == 0;
    const bool beside = kind == output_kind::unnamed || kind == output_kind::named_temporary;
    const bool synced = !beside || on_its_way(output_descriptor);
    bool closed = std::fclose(out) == 0;
    // Every error is known before the name is given: a named temporary
    // is closed now, where a network file system reports a write that
    // failed (its lock stays until it has its place).
    if (kind == output_kind::named_temporary) {
        closed = close(output_descriptor) == 0 && closed;
        output_descriptor = -1;
    }
    if (!flushed || !synced || !closed) {
        remove_output();
        if (output_descriptor > STDERR_FILENO) {
            close(output_descriptor);
            output_descriptor = -1;
        }
        return false;
    }
    // Put in place with interrupts held: an interrupt then ends the process
    // with the output complete, never with a name half given.
    bool placed = true;
    naming named = naming::done;
    {
        const interrupts_held held;
        if (kind == output_kind::unnamed) {
            named = name_unnamed();
            placed = named == naming::done;
        } else if (kind == output_kind::named_temporary) {
            placed = rename(temporary_path.c_str(), final_path.c_str()) == 0;
            named = placed ? naming::done : rename_failure();
        }
        if (named != naming::impossible && named != naming::busy) {
            if (!placed) {
                undo_output();
            }
            armed = 0;
        }
    }
    if (named == naming::busy) {
        placed = write_over_in_place();
    }
    if (named == naming::impossible) {
        placed = copy_beside();
        const interrupts_held held;
        placed = placed && rename(temporary_path.c_str(), final_path.c_str()) == 0;
        if (!placed) {
            undo_output();
        }
        armed = 0;
    }
    // The last close of an unnamed file or of a file written in place comes
    // after its name: its error still fails the run.
    if (output_descriptor > STDERR_FILENO) {
        placed = close(output_descriptor) == 0 && placed;
        output_descriptor = -1;
    }
    if (temporary_lock >= 0) {
        close(temporary_lock);
        temporary_lock = -1;
    }
    // The rename is on the disk too: a crash then shows the new file, not
    // the old one it has replaced.
    return placed && (!replacing || !beside || sync_folder(folder_of(final_path)));
}

bool error_stream_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

namespace {

volatile std::sig_atomic_t window_changed = 0;

extern "C" void on_window_change(int /*signal_number*/) {
    window_changed = 1;
}

} // namespace

unsigned terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    // A terminal that states no size (a serial line, a bare pseudo-terminal).
    const char* columns = std::getenv("COLUMNS"); // NOLINT(concurrency-mt-unsafe): no setenv here
    if (columns && *columns && std::strlen(columns) <= 4 &&
        std::strspn(columns, "0123456789") == std::strlen(columns)) {
        const unsigned width = static_cast<unsigned>(std::strtoul(columns, nullptr, 10));
        if (width > 0) {
            return width;
        }
    }
    return 80;
}

bool terminal_resized() {
    static bool watching = false;
    if (!watching) {
        watching = true;
        struct sigaction action {};
        action.sa_handler = on_window_change;
        sigemptyset(&action.sa_mask);
        // Calls under way go on: a resize only asks for a redraw.
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
        return false;
    }
    if (window_changed == 0) {
        return false;
    }
    window_changed = 0;
    return true;
}

void print_status(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace platform

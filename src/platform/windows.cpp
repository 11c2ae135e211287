// SPDX-License-Identifier: MIT
#include "platform/windows.hpp"
#include "platform/platform.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace platform {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

std::string narrow(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], size, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

namespace {

HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Wraps a Win32 handle in a buffered stream; closes the handle on failure.
std::FILE* stream_of(HANDLE handle, int flags, const char* mode) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (descriptor == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, mode);
    if (!stream) {
        _close(descriptor);
    }
    return stream;
}

// The output of open_output, and how it is undone.
enum class output_kind {
    direct,          // a device or a pipe: nothing to undo
    temporary,       // a temporary file beside the final name: moved there when complete
    standard_output, // standard output redirected to a file: cut back on failure
};

// The temporary file has a handle of its own with DELETE access, duplicated
// from the stream's, so that marking it for deletion works while it is still
// being written and after the stream has been closed; the file goes when the
// process ends. For standard output, the handle is the process's own.
output_kind kind = output_kind::direct;
std::wstring final_name;
std::wstring temporary_name;
HANDLE output = INVALID_HANDLE_VALUE;
LARGE_INTEGER output_start{};
bool armed = false;
// The console handler runs on a thread of its own: it and every step that
// changes the output take this lock, so that each sees the other's whole.
SRWLOCK output_lock = SRWLOCK_INIT;

class output_locked {
  public:
    output_locked() {
        AcquireSRWLockExclusive(&output_lock);
    }
    ~output_locked() {
        ReleaseSRWLockExclusive(&output_lock);
    }
    output_locked(const output_locked&) = delete;
    output_locked& operator=(const output_locked&) = delete;
};

// With the lock held.
void undo_output() {
    if (!armed) {
        return;
    }
    armed = false;
    if (kind == output_kind::temporary) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(output, FileDispositionInfo, &disposition, sizeof disposition);
    } else if (kind == output_kind::standard_output) {
        if (SetFilePointerEx(output, output_start, nullptr, FILE_BEGIN)) {
            SetEndOfFile(output);
        }
    }
}

// Ends the process at once with the status of a console interrupt; the
// output is undone on the way.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    const output_locked locked;
    undo_output();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

} // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    // The narrow argv is in the ANSI code page; take the wide command line.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(narrow(wide[i]));
    }
    LocalFree(wide);
    return args;
}

namespace {

// True if the two handles are the same file on the same volume.
bool same_identity(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// A handle on what name names, with no access to its data: enough to ask
// what and which file it is, whoever else has it open.
HANDLE probe(const std::wstring& name) {
    return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// True if path names the file that handle is open on.
bool names(HANDLE handle, const std::string& path) {
    HANDLE other = probe(widen(path));
    if (other == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = same_identity(handle, other);
    CloseHandle(other);
    return same;
}

// The kind of what path names (FILE_TYPE_DISK, FILE_TYPE_CHAR, ...), or
// FILE_TYPE_UNKNOWN if it cannot be opened to ask.
DWORD kind_of(const std::wstring& name) {
    HANDLE probed = probe(name);
    if (probed == INVALID_HANDLE_VALUE) {
        return FILE_TYPE_UNKNOWN;
    }
    const DWORD kind = GetFileType(probed);
    CloseHandle(probed);
    return kind;
}

} // namespace

void print_line(const std::string& text, bool on_error_stream) {
    HANDLE console = GetStdHandle(on_error_stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        const std::wstring wide = widen(text + "\n");
        DWORD written;
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // Redirected: UTF-8 bytes.
    std::FILE* stream = on_error_stream ? stderr : stdout;
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

bool is_standard_output(const std::string& path) {
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    return standard_output != INVALID_HANDLE_VALUE && standard_output != nullptr &&
           names(standard_output, path);
}

// Windows has no file size limit signal.
void fail_writes_past_size_limit() {}

unsigned processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        for (; process_mask != 0; process_mask &= process_mask - 1) {
            ++count;
        }
    }
    return count > 0 ? count : 1;
}

std::FILE* open_input(const std::string& path) {
    std::FILE* in = _wfopen(widen(path).c_str(), L"rb");
    BY_HANDLE_FILE_INFORMATION info;
    if (in && GetFileInformationByHandle(handle_of(in), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        std::fclose(in);
        return nullptr;
    }
    return in;
}

bool regular_file_size(std::FILE* in, std::uint64_t& size) {
    HANDLE handle = handle_of(in);
    LARGE_INTEGER length;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length)) {
        return false;
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

namespace {

// Moves size bytes at offset with ReadFile or WriteFile, as many calls as it
// takes. On a handle opened without FILE_FLAG_OVERLAPPED, the offset in the
// OVERLAPPED record makes the call positional and it returns when done.
template <typename Transfer, typename Byte>
bool transfer_at(Transfer transfer, HANDLE file, Byte* at, std::size_t size, std::uint64_t offset) {
    constexpr std::size_t largest = 1u << 30;
    while (size > 0) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        if (!transfer(file, at, static_cast<DWORD>(size < largest ? size : largest), &moved,
                      &where) ||
            moved == 0) {
            return false;
        }
        at += moved;
        size -= moved;
        offset += moved;
    }
    return true;
}

} // namespace

bool read_at(std::FILE* in, void* data, std::size_t size, std::uint64_t offset) {
    return transfer_at(ReadFile, handle_of(in), static_cast<char*>(data), size, offset);
}

bool write_at(std::FILE* out, const void* data, std::size_t size, std::uint64_t offset) {
    return transfer_at(WriteFile, handle_of(out), static_cast<const char*>(data), size, offset);
}

std::string temporary_folder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        return ".";
    }
    // Without its closing separator, as the other folders are named.
    if (length > 3 && (folder[length - 1] == L'\\' || folder[length - 1] == L'/')) {
        folder[length - 1] = L'\0';
    }
    return narrow(folder);
}

std::FILE* temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"bpl", 0, name) == 0) {
        return nullptr;
    }
    HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        return nullptr;
    }
    return stream_of(handle, _O_RDWR | _O_BINARY, "w+b");
}

bool same_file(std::FILE* in, const std::string& path) {
    return names(handle_of(in), path);
}

namespace {

// A name beside name that no file is likely to have: the base name, shortened
// to fit, and a number made of the process and the clock.
std::wstring name_beside(const std::wstring& name) {
    static unsigned count = 0;
    const std::size_t separator = name.find_last_of(L"\\/:");
    const std::size_t base = separator == std::wstring::npos ? 0 : separator + 1;
    unsigned long long mixed = GetTickCount64() * 2654435761ULL ^
                               static_cast<unsigned long long>(GetCurrentProcessId()) << 16 ^
                               ++count;
    wchar_t digits[9];
    for (int i = 0; i < 8; ++i) {
        digits[i] = L"0123456789abcdef"[mixed & 15];
        mixed >>= 4;
    }
    digits[8] = L'\0';
    return name.substr(0, base) + L"." + name.substr(base, 200) + L"." + digits + L".tmp";
}

// Standard output redirected to the WAV file: written through the process's
// own handle, so that its position (the end, for >>) holds.
std::FILE* open_standard_output(HANDLE standard_output) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), standard_output, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    std::FILE* out = stream_of(copy, _O_WRONLY | _O_BINARY, "wb");
    if (!out || GetFileType(standard_output) != FILE_TYPE_DISK) {
        return out;
    }
    const output_locked locked;
    LARGE_INTEGER none{};
    if (!SetFilePointerEx(standard_output, none, &output_start, FILE_CURRENT)) {
        std::fclose(out);
        return nullptr;
    }
    kind = output_kind::standard_output;
    output = standard_output;
    armed = true;
    return out;
}

} // namespace

std::FILE* open_output(const std::string& path) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const std::wstring name = widen(path);
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (standard_output != INVALID_HANDLE_VALUE && standard_output != nullptr &&
        names(standard_output, path)) {
        return open_standard_output(standard_output);
    }
    const DWORD kind_now = kind_of(name);
    if (kind_now != FILE_TYPE_DISK && kind_now != FILE_TYPE_UNKNOWN) {
        // A device such as NUL, or a pipe.
        HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle == INVALID_HANDLE_VALUE ? nullptr
                                              : stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
    }
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Replaced only if it could be written and deleted now: not a
        // folder, not read-only, not held open by a program that forbids
        // its deletion.
        if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) {
            return nullptr;
        }
        HANDLE probe = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        CloseHandle(probe);
        attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    }
    if (attributes == INVALID_FILE_ATTRIBUTES || attributes == 0) {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        // Created and armed at once, so that no console event leaves it.
        const output_locked locked;
        std::wstring temporary;
        for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
            temporary = name_beside(name);
            handle = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 attributes, nullptr);
            if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
                return nullptr;
            }
        }
        if (handle == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        HANDLE own = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, DELETE, FALSE,
                             0)) {
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                       sizeof disposition);
            CloseHandle(handle);
            return nullptr;
        }
        kind = output_kind::temporary;
        final_name = name;
        temporary_name = temporary;
        output = own;
        armed = true;
    }
    std::FILE* out = stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
    if (!out) {
        remove_output();
    }
    return out;
}

void remove_output() {
    const output_locked locked;
    undo_output();
}

bool output_takes_writes_at_offsets() {
    return kind == output_kind::temporary;
}

bool output_emptied_when_undone() {
    return armed && kind == output_kind::standard_output;
}

bool finish_output(std::FILE* out) {
    const bool flushed = std::fflush(out) == 0;
    const bool closed = std::fclose(out) == 0;
    const output_locked locked;
    bool placed = flushed && closed;
    if (placed && armed && kind == output_kind::temporary) {
        // Complete: moved over the final name in one step, which leaves the
        // old file whole if it fails (a file there held open by a program
        // that forbids its deletion).
        CloseHandle(output);
        output = INVALID_HANDLE_VALUE;
        armed = false;
        placed = MoveFileExW(temporary_name.c_str(), final_name.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!placed) {
            DeleteFileW(temporary_name.c_str());
        }
    }
    if (placed) {
        armed = false;
    } else {
        undo_output();
    }
    return placed;
}

void open_closed_standard_streams() {
    // Windows gives no new file the handle of a closed standard stream.
}

bool error_stream_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) &&
        info.srWindow.Right >= info.srWindow.Left) {
        return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
    }
    return 80; // not a console: no progress line is drawn there
}

// A console sends no signal when its window changes: its width is compared
// with the last one seen.
bool terminal_resized() {
    static unsigned last = 0;
    const unsigned width = terminal_width();
    const bool changed = last != 0 && width != last;
    last = width;
    return changed;
}

void print_status(const std::string& text) {
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        const std::wstring wide = widen(text);
        DWORD written;
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace platform

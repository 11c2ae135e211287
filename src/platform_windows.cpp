// SPDX-License-Identifier: MIT
#include "platform.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace platform {

namespace {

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

// The output to remove on a failure or a console event: a handle of its own,
// duplicated from the stream's with DELETE access, so that marking it for
// deletion works whatever the file's name has become, while it is still being
// written and after the stream has been closed; it goes when the process
// ends.
HANDLE output = INVALID_HANDLE_VALUE;
volatile LONG armed = 0;

// Runs on a thread of its own while the run goes on. Ends the process at once
// with the status of a console interrupt; the marked output goes with it.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    remove_output();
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

std::FILE* open_output(const std::string& path) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const std::wstring name = widen(path);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, share, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool removable = handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
    if (handle == INVALID_HANDLE_VALUE) {
        // Devices such as NUL do not grant DELETE. A disk file that refuses
        // it (shared without delete, an access list) is not opened at all:
        // a file that could not be removed after a failure would be left
        // partial.
        const DWORD kind = kind_of(name);
        if (kind == FILE_TYPE_DISK || kind == FILE_TYPE_UNKNOWN) {
            return nullptr;
        }
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
    }
    HANDLE own = INVALID_HANDLE_VALUE;
    if (removable && !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own,
                                      DELETE, FALSE, 0)) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* out = stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
    if (!out) {
        if (removable) {
            CloseHandle(own);
        }
        return nullptr;
    }
    if (removable) {
        output = own;
        InterlockedExchange(&armed, 1);
    }
    return out;
}

void remove_output() {
    if (InterlockedExchange(&armed, 0)) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(output, FileDispositionInfo, &disposition, sizeof disposition);
    }
}

// The output is marked for deletion through a handle, never emptied.
bool output_emptied_when_undone() {
    return false;
}

bool finish_output(std::FILE* out) {
    const bool flushed = std::fflush(out) == 0;
    const bool closed = std::fclose(out) == 0;
    if (flushed && closed) {
        InterlockedExchange(&armed, 0);
    }
    return flushed && closed;
}

bool error_stream_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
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

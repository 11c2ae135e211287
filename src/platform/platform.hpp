// SPDX-License-Identifier: MIT
// What the standard library cannot say: file identity, file kinds, wide
// paths and console output on Windows, and an output file that appears whole
// or not at all. Paths are passed as the program received them (UTF-8 on
// Windows).
#ifndef BITPULSE_PLATFORM_HPP
#define BITPULSE_PLATFORM_HPP

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// Opens the null device on each of standard input, output and error that the
// caller left closed (cron jobs, daemons, `>&-`), so that no file the run
// opens lands on one of them and no message ever goes into a file. Call it
// first in main, before anything is opened. A path that names a stream
// closed at start (/dev/stdin, /dev/fd/1, /proc/self/fd/2) then fails to
// open, as in the shell, although the null device holds its place. Does
// nothing on Windows.
void open_closed_standard_streams();

// The command-line arguments, program name first.
std::vector<std::string> arguments(int argc, char** argv);

// Writes text and a newline to standard output, or to standard error when
// on_error_stream is set.
void print_line(const std::string& text, bool on_error_stream);

// True if path names the file, pipe or device that standard output writes
// to (/dev/stdout, /dev/fd/1, or the file it is redirected to).
bool is_standard_output(const std::string& path);

// Makes a write past the file size limit (ulimit -f) fail with an error, as
// on a full disk, rather than end the process.
void fail_writes_past_size_limit();

// The number of processors this process may run on; at least 1.
unsigned processors();

// Opens path for binary reading. Returns nullptr if it cannot be opened or
// is a directory. Where path names standard input but cannot be opened again
// (/dev/stdin on a socket), standard input itself is read.
std::FILE* open_input(const std::string& path);

// If in is a regular file, which can be measured by seeking, stores its size
// and returns true. Returns false for pipes, FIFOs and devices, and for the
// pseudo-files of /proc and /sys, whose stated size is not what they hold.
bool regular_file_size(std::FILE* in, std::uint64_t& size);

// Positional reads and writes on regular files; they leave the stream's own
// position alone and may run on several threads at once. read_at is false
// unless all size bytes arrive.
bool read_at(std::FILE* in, void* data, std::size_t size, std::uint64_t offset);
bool write_at(std::FILE* out, const void* data, std::size_t size, std::uint64_t offset);

// The folder of temporary files: TMPDIR (else /tmp); on Windows, the
// system's temporary folder.
std::string temporary_folder();

// An unnamed temporary file in temporary_folder(), open for update in binary
// mode; it disappears when closed or when the process ends. nullptr if none
// can be made.
std::FILE* temporary_file();

// True if path names the file that in reads (by file identity, not by name).
bool same_file(std::FILE* in, const std::string& path);

// The output of a run, in three calls that every program shares:
//
//   std::FILE* out = platform::open_output(path);   // nullptr: "Unable to open"
//   ... write, and on any failure: platform::remove_output(), then exit
//   if (!platform::finish_output(out)) ...           // "Unable to write"
//
// A regular file (a new one, or one that exists) is written beside its final
// name, unnamed where the system allows it, and put in place by a rename only
// when finish_output has completed it: at every moment the path shows the old
// file, byte for byte, or the complete new one, even if the process is
// killed. An existing file keeps its permission bits, its access ACL and its
// user attributes (and its owner and group where the process may set them),
// and no one gains access by the replacement; its other hard links keep the old
// contents; a symbolic link stays a link and its target is replaced. A file
// the user may not write is refused, as an open for writing would refuse it.
// Where the file cannot be replaced but may be written (a folder the user
// may not write, another user's file in a sticky folder such as /tmp), it is
// written in place and emptied if the run fails; a file mounted on its own
// place (which a rename cannot replace) is written over with the complete
// output. A loop of symbolic links is refused. A temporary name that a
// killed run left beside path is removed, once that run has ended.
// Pipes, FIFOs and devices are written directly; when path names standard
// output (/dev/stdout, or the file standard output is redirected to), the
// run's own standard output is written, in its mode (appending stays
// appending).
//
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break, closing the console) end
// the process with their usual status, and undo the output on the way out as
// remove_output does. A signal that the caller ignores stays ignored.
// A process has one output: open_output is called once.
std::FILE* open_output(const std::string& path);

// Undoes the output opened by open_output: nothing of it is left under the
// final name, and an existing file keeps its old contents, except where it is
// written in place: that file is emptied, and standard output redirected to a
// file is cut back to where this run began writing. Works after the stream
// has been closed. Does nothing for pipes, FIFOs and devices.
void remove_output();

// True if write_at may place bytes anywhere in the output of open_output: a
// regular file of the run's own, written from its first byte (not standard
// output, whose position other processes may share).
bool output_takes_writes_at_offsets();

// True if the output is undone by emptying it through its handle. An
// interrupt empties it from the thread that takes the signal, which a write
// still under way on another thread would undo: such an output is written
// from one thread only.
bool output_emptied_when_undone();

// Flushes and closes the output opened by open_output and, for a regular
// file, puts it in place. Returns false if any of that fails: the output is
// then undone (nothing new is left under any name), and remove_output may
// still be called.
bool finish_output(std::FILE* out);

} // namespace platform

// The terminal and the sound system, for bitpulse-play.
namespace platform {

// True if standard error is a terminal (a console on Windows).
bool error_stream_is_terminal();

// Writes text to standard error as it stands, with no newline, at once: a
// status line redrawn in place with a carriage return.
void print_status(const std::string& text);

// The width in columns of the terminal that standard error writes to: its
// window's size where the system tells it, else COLUMNS (on POSIX systems),
// else 80.
unsigned terminal_width();

// True if the terminal's width may have changed since the last call (a
// SIGWINCH; on Windows, the console window's width is compared with the last
// one seen). The first call starts watching and returns false.
bool terminal_resized();

// An audio device plays signed 16-bit little-endian frames, one channel,
// 48000 frames per second, handed to it as bytes. One is open at a time.
// From open_audio on, SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break,
// closing the console) no longer end the process at once: the call under way
// stops the sound at once, dropping what is queued, and returns interrupted,
// after which the caller ends the process with end_interrupted. A signal
// that the caller ignores (nohup, a background job) stays ignored.
enum class audio {
    done,        // the call did what it says
    interrupted, // an interrupt came: the device is closed, the sound dropped
    failed,      // the device could not be opened, or failed: it is closed
    unsupported, // this build has no sound library
};

// Opens the output device name ("default" for the system's default) for
// the frames above, asking the sound system to convert them if the device
// needs another format. Gives up at once if the device is missing or busy.
audio open_audio(const std::string& name);

// Queues count frames (2 * count bytes) for playing, waiting while the
// device's queue is full. Little more than the device's own buffer is ever
// queued, so that stopping is immediate.
audio play_audio(const unsigned char* frames, std::size_t count);

// Waits until every queued frame has been played, then closes the device.
audio drain_audio();

// Ends the process as the interrupt that play_audio or drain_audio
// reported would have ended it.
[[noreturn]] void end_interrupted();

struct audio_device {
    std::string name;        // what --device takes
    std::string description; // for people; may be empty
};

// The output devices the sound system offers, none where it has only a
// device that discards the sound (ALSA's "null").
audio list_audio_devices(std::vector<audio_device>& devices);

} // namespace platform

#endif

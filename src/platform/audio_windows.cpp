// SPDX-License-Identifier: MIT
// The audio device through winmm's waveOut, which every Windows since 95
// has, with no library beside the program.
//
// The frames go into a few buffers of 0.1 s each, handed to the device in
// turn; a full queue is waited for on the device's event and on the
// interrupt's, so that Ctrl-C stops the sound at once, from the thread that
// plays it.
#include "platform/platform.hpp"
#include "platform/windows.hpp"

#include <windows.h>

#include <mmsystem.h>

#include <cstring>

namespace platform {

namespace {

constexpr std::size_t slot_count = 4;
constexpr std::size_t slot_bytes = 2 * 4800;
// A device that takes no buffer for this long has failed, so that a stalled
// device ends the run instead of hanging it.
constexpr DWORD stall_limit_ms = 5000;

struct slot {
    WAVEHDR header;
    bool queued;
    std::size_t filled;
    char data[slot_bytes];
};

HWAVEOUT device = nullptr;
HANDLE device_event = nullptr;    // set by the device as each buffer is done
HANDLE interrupt_event = nullptr; // set by a console event
slot slots[slot_count];
std::size_t current = 0; // the slot being filled

// Runs on a thread of its own: asks the playing thread to stop, and ends the
// process itself if that thread does not within a moment.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    SetEvent(interrupt_event);
    Sleep(2000);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

bool interrupt_came() {
    return WaitForSingleObject(interrupt_event, 0) == WAIT_OBJECT_0;
}

// The names of the output devices, numbered as waveOut numbers them.
std::vector<std::string> device_names() {
    std::vector<std::string> names;
    const UINT count = waveOutGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        WAVEOUTCAPSW caps{};
        names.push_back(waveOutGetDevCapsW(id, &caps, sizeof caps) == MMSYSERR_NOERROR
                            ? narrow(caps.szPname)
                            : std::string());
    }
    return names;
}

// The device that name picks: "default", a name from the list, or a number
// in it.
bool device_id(const std::string& name, UINT& id) {
    if (name == "default") {
        id = WAVE_MAPPER;
        return true;
    }
    const std::vector<std::string> names = device_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name || std::to_string(i) == name) {
            id = static_cast<UINT>(i);
            return true;
        }
    }
    return false;
}

void close_device() {
    for (slot& s : slots) {
        if (s.queued) {
            waveOutUnprepareHeader(device, &s.header, sizeof s.header);
            s.queued = false;
        }
        s.filled = 0;
    }
    waveOutClose(device);
    device = nullptr;
}

audio dropped(audio why) {
    waveOutReset(device);
    close_device();
    return why;
}

// Waits until slot s is free again. done, interrupted or failed.
audio wait_for(slot& s) {
    DWORD waited = 0;
    while (s.queued && !(s.header.dwFlags & WHDR_DONE)) {
        const HANDLE events[] = {interrupt_event, device_event};
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, 100);
        if (woken == WAIT_OBJECT_0) {
            return dropped(audio::interrupted);
        }
        if (woken == WAIT_TIMEOUT && (waited += 100) > stall_limit_ms) {
            return dropped(audio::failed);
        }
        if (woken == WAIT_FAILED) {
            return dropped(audio::failed);
        }
    }
    if (s.queued) {
        waveOutUnprepareHeader(device, &s.header, sizeof s.header);
        s.queued = false;
    }
    return interrupt_came() ? dropped(audio::interrupted) : audio::done;
}

// Hands the current slot's frames to the device and moves on to the next.
bool submit() {
    slot& s = slots[current];
    s.header = WAVEHDR{};
    s.header.lpData = s.data;
    s.header.dwBufferLength = static_cast<DWORD>(s.filled);
    if (waveOutPrepareHeader(device, &s.header, sizeof s.header) != MMSYSERR_NOERROR) {
        return false;
    }
    s.queued = true;
    s.filled = 0;
    current = (current + 1) % slot_count;
    return waveOutWrite(device, &s.header, sizeof s.header) == MMSYSERR_NOERROR;
}

} // namespace

audio open_audio(const std::string& name) {
    if (!interrupt_event) {
        interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        device_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!interrupt_event || !device_event) {
            return audio::failed;
        }
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    UINT id = 0;
    if (!device_id(name, id)) {
        return audio::failed;
    }
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 96000;
    if (waveOutOpen(&device, id, &format, reinterpret_cast<DWORD_PTR>(device_event), 0,
                    CALLBACK_EVENT) != MMSYSERR_NOERROR) {
        device = nullptr;
        return audio::failed;
    }
    current = 0;
    return interrupt_came() ? dropped(audio::interrupted) : audio::done;
}

audio play_audio(const unsigned char* frames, std::size_t count) {
    std::size_t bytes = 2 * count;
    while (bytes > 0) {
        slot& s = slots[current];
        const audio freed = wait_for(s);
        if (freed != audio::done) {
            return freed;
        }
        const std::size_t taken = bytes < slot_bytes - s.filled ? bytes : slot_bytes - s.filled;
        std::memcpy(s.data + s.filled, frames, taken);
        s.filled += taken;
        frames += taken;
        bytes -= taken;
        if (s.filled == slot_bytes && !submit()) {
            return dropped(audio::failed);
        }
    }
    return interrupt_came() ? dropped(audio::interrupted) : audio::done;
}

audio drain_audio() {
    if (slots[current].filled > 0 && !submit()) {
        return dropped(audio::failed);
    }
    for (slot& s : slots) {
        const audio freed = wait_for(s);
        if (freed != audio::done) {
            return freed;
        }
    }
    close_device();
    return audio::done;
}

void end_interrupted() {
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

audio list_audio_devices(std::vector<audio_device>& devices) {
    const std::vector<std::string> names = device_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        devices.push_back({names[i], "number " + std::to_string(i)});
    }
    return audio::done;
}

} // namespace platform

// SPDX-License-Identifier: MIT
// The audio device through ALSA's libasound, which every Linux sound server
// (PipeWire, PulseAudio) also serves.
//
// The device is opened non-blocking, so that a missing or busy one is an
// answer at once and never a wait, and every wait is a ppoll of its
// descriptors with the interrupts let through only there: an interrupt
// either lands in that wait or is found pending between two calls, and the
// sound is dropped in the thread that plays it, never from a signal handler.
#include "platform/platform.hpp"
#include "platform/posix.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <poll.h>
#include <pthread.h>

namespace platform {

namespace {

snd_pcm_t* pcm = nullptr;
std::vector<pollfd> descriptors;

// A device that takes no frame for this long has failed, so that a stalled
// device ends the run instead of hanging it.
constexpr long stall_limit_ms = 5000;
// The period of the waits while the last frames play.
constexpr long drain_step_ms = 20;

bool handled[interrupt_count];         // which of them this run catches
volatile std::sig_atomic_t caught = 0; // the interrupt that came, or 0
bool interrupts_caught = false;
sigset_t waiting_mask; // the mask the process had: the waits let interrupts through with it

extern "C" void on_interrupt_while_playing(int signal_number) {
    caught = signal_number;
}

// ALSA prints its own errors on standard error unless told otherwise; the
// program says what failed in its own words.
extern "C" void discard_alsa_error(const char* /*file*/, int /*line*/, const char* /*function*/,
                                   int /*err*/, const char* /*format*/, ...) {}

// Holds the interrupts back from here on, in this thread and in every thread
// that libasound starts, and has them caught, not ending the process, when
// they are let through.
void catch_interrupts() {
    if (interrupts_caught) {
        return;
    }
    interrupts_caught = true;
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, &waiting_mask);
    for (std::size_t i = 0; i < interrupt_count; ++i) {
        struct sigaction action {};
        if (sigaction(interrupts[i], nullptr, &action) != 0 || action.sa_handler == SIG_IGN) {
            continue;
        }
        action = {};
        action.sa_handler = on_interrupt_while_playing;
        action.sa_mask = set;
        handled[i] = sigaction(interrupts[i], &action, nullptr) == 0;
    }
}

// True if an interrupt has come, caught in a wait or still pending.
bool interrupt_came() {
    if (caught) {
        return true;
    }
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < interrupt_count; ++i) {
        // One that is ignored, or that the caller held back before the run,
        // stays pending: held back, a signal is kept even when ignored.
        if (handled[i] && sigismember(&pending, interrupts[i]) &&
            !sigismember(&waiting_mask, interrupts[i])) {
            return true;
        }
    }
    return false;
}

void close_device() {
    snd_pcm_close(pcm);
    pcm = nullptr;
}

audio dropped(audio why) {
    snd_pcm_drop(pcm);
    close_device();
    return why;
}

long milliseconds_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to ms milliseconds for the device to take frames, or for an
// interrupt. False if the wait itself failed.
bool wait_for_device(long ms) {
    const int count = snd_pcm_poll_descriptors(pcm, descriptors.data(),
                                               static_cast<unsigned>(descriptors.size()));
    if (count <= 0) {
        return false;
    }
    const timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    if (ppoll(descriptors.data(), static_cast<nfds_t>(count), &timeout, &waiting_mask) < 0) {
        return errno == EINTR;
    }
    return true;
}

// Sleeps ms milliseconds, or until an interrupt.
void pause_for(long ms) {
    const timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    ppoll(nullptr, 0, &timeout, &waiting_mask);
}

} // namespace

audio open_audio(const std::string& name) {
    catch_interrupts();
    snd_lib_error_set_handler(discard_alsa_error);
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        pcm = nullptr;
        return audio::failed;
    }
    // A buffer of 0.2 s: enough for any scheduler, little to wait for at a stop.
    constexpr unsigned latency_us = 200000;
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1,
                           latency_us) < 0 ||
        count <= 0) {
        close_device();
        return audio::failed;
    }
    descriptors.assign(static_cast<std::size_t>(count), pollfd{});
    if (interrupt_came()) {
        return dropped(audio::interrupted);
    }
    return audio::done;
}

audio play_audio(const unsigned char* frames, std::size_t count) {
    long last_progress = milliseconds_now();
    while (count > 0) {
        if (interrupt_came()) {
            return dropped(audio::interrupted);
        }
        const snd_pcm_sframes_t written =
            snd_pcm_writei(pcm, frames, static_cast<snd_pcm_uframes_t>(count));
        if (written > 0) {
            frames += 2 * static_cast<std::size_t>(written);
            count -= static_cast<std::size_t>(written);
            last_progress = milliseconds_now();
            continue;
        }
        if (written == -EAGAIN || written == 0) {
            // The device's buffer is full.
            if (milliseconds_now() - last_progress > stall_limit_ms || !wait_for_device(1000)) {
                return dropped(audio::failed);
            }
            continue;
        }
        // An underrun (the system was too busy) or a suspend: carry on where
        // the sound was. Anything else (a device unplugged) ends the play.
        if (snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
            return dropped(audio::failed);
        }
    }
    return interrupt_came() ? dropped(audio::interrupted) : audio::done;
}

audio drain_audio() {
    // The frames still queued play out while the interrupts are watched.
    const long start = milliseconds_now();
    for (;;) {
        if (interrupt_came()) {
            return dropped(audio::interrupted);
        }
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm, &delay) < 0 ||
            delay <= 0) {
            break;
        }
        const long left_ms = static_cast<long>(delay) / 48 + 1;
        if (milliseconds_now() - start > left_ms + stall_limit_ms) {
            return dropped(audio::failed);
        }
        pause_for(left_ms < drain_step_ms ? left_ms : drain_step_ms);
    }
    // What the device still holds beyond what it counts as delay.
    const snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED) {
        int drained = snd_pcm_drain(pcm);
        const long drain_start = milliseconds_now();
        while (drained == -EAGAIN && snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING) {
            if (interrupt_came()) {
                return dropped(audio::interrupted);
            }
            if (milliseconds_now() - drain_start > stall_limit_ms) {
                return dropped(audio::failed);
            }
            pause_for(drain_step_ms);
        }
        if (drained < 0 && drained != -EAGAIN) {
            return dropped(audio::failed);
        }
    } else if (state != SND_PCM_STATE_XRUN && state != SND_PCM_STATE_SETUP) {
        // Disconnected, suspended or broken before the end.
        return dropped(audio::failed);
    }
    close_device();
    return audio::done;
}

void end_interrupted() {
    const int signal_number = caught;
    for (std::size_t i = 0; i < interrupt_count; ++i) {
        if (handled[i]) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(interrupts[i], &action, nullptr);
        }
    }
    if (signal_number != 0) {
        std::raise(signal_number);
    }
    // Let the interrupt through again, with its usual effect; an ignored one
    // that came meanwhile is then dropped.
    pthread_sigmask(SIG_SETMASK, &waiting_mask, nullptr);
    std::_Exit(1);
}

audio list_audio_devices(std::vector<audio_device>& devices) {
    snd_lib_error_set_handler(discard_alsa_error);
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) {
        return audio::failed;
    }
    for (void** hint = hints; *hint; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* description = snd_device_name_get_hint(*hint, "DESC");
        char* direction = snd_device_name_get_hint(*hint, "IOID"); // none: both ways
        // "null" discards what it is given: no output to play on.
        if (name && std::string(name) != "null" &&
            (!direction || std::string(direction) == "Output")) {
            devices.push_back({name, description ? description : ""});
        }
        std::free(name);
        std::free(description);
        std::free(direction);
    }
    snd_device_name_free_hint(hints);
    return audio::done;
}

} // namespace platform

// SPDX-License-Identifier: MIT
// A build without a sound library (a fully static one, where libasound
// cannot be linked): there is no device to play on or to list.
#include "platform/platform.hpp"

#include <cstdlib>

namespace platform {

audio open_audio(const std::string& /*name*/) {
    return audio::unsupported;
}

audio play_audio(const unsigned char* /*frames*/, std::size_t /*count*/) {
    return audio::unsupported;
}

audio drain_audio() {
    return audio::unsupported;
}

void end_interrupted() {
    std::_Exit(1);
}

audio list_audio_devices(std::vector<audio_device>& /*devices*/) {
    return audio::unsupported;
}

} // namespace platform

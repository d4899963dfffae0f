#pragma once
// Whether a PulseAudio server answers (the environment's server, or the one
// named). Never starts a server of its own.

namespace kx::platform {

bool pulseAudioReachable(double timeoutSeconds = 2.0, const char* server = nullptr);

}  // namespace kx::platform

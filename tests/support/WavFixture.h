#pragma once

#include <string>

// Writes a short mono 16-bit PCM WAV file of a sine tone at `path`, the
// audio fixture of the local player's tests. Returns `path`.
std::string write_tone_wav(const std::string& path, int duration_ms, double frequency_hz = 440.0);

#pragma once

// Reading the local files of library content: impulse responses decoded,
// resampled and normalised for the cabinet and the reverb, audio files as one
// channel of samples, and the latency between a played signal and its
// recording. The whole-file reads beneath them are dsp/primitives/blobFile.h.
//
// Everything here allocates and reads files: call it when blocks are built or
// prepared, or when a capture check ends, never from audio processing.
// Formats: WAV, AIFF, FLAC and Ogg Vorbis.
//
// What a file may make us allocate is bounded before it is read: a file
// larger than maxBlobFileBytes is refused, a header's sample count is checked
// against the file's size (uncompressed formats) and against a cap in time,
// and sample rates outside [minSampleRate, maxSampleRate] are refused.

#include "dsp/params.h"
#include "dsp/primitives/blobFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <string>
#include <vector>

namespace impulseLoader
{
using blobFile::maxBlobFileBytes;
inline constexpr double minSampleRate = 1000.0;
inline constexpr double maxSampleRate = 768000.0;
// Impulses: at most this much of a file is decoded (at its own rate); a
// longer one is cut, with a warning.
inline constexpr double maxImpulseSeconds = 30.0;
// readAudioFile: a file with more samples per channel is refused.
inline constexpr std::int64_t maxAudioFileSamples = std::int64_t{1} << 24; // 5.8 min at 48 kHz
} // namespace impulseLoader

// The impulse of a resolved item for a convolver at targetSampleRate: two
// channels (a mono file's channel twice; channels beyond two are ignored),
// resampled, scaled so that the louder channel has unit energy (unless its
// energy is below 1e-8), then cut to maxLength samples when maxLength > 0.
// A file that is not readable audio (unknown format, no samples, a rate out
// of range, non-finite samples) is logged as "Failed to load impulse response"
// and gives an empty buffer (no channels, no samples): the block then runs
// without convolution. Errors of readBlobBytes propagate.
juce::AudioBuffer<float> loadImpulseResponse(const dsp::ResolvedItemData& item, int maxLength,
                                             double targetSampleRate);

// The first channel of an audio file, its whole length. Throws
// std::runtime_error "Failed to read audio file: " followed by the path when
// the file cannot be read, is not audio, or is refused (too long, rate out of
// range, non-finite samples; the reason is logged).
std::vector<float> readAudioFile(const std::string& path);

// The lag, in samples, of the recording behind the reference: the earliest of
// the (at most ten) strongest peaks of their cross-correlation that reach a
// tenth of the strongest, among lags 1 to 16382. Throws std::runtime_error
// "No correlation peaks found" when there is none (empty or silent inputs).
int findCorrelationPeak(const std::vector<float>& reference, const std::vector<float>& recording);

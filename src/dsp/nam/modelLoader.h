#pragma once

// NAM model documents (".nam"): a JSON object with "version" (0.5.x only),
// "architecture", "config", "weights" (every trainable value in one flat
// list), and optionally "metadata" (of which "loudness" is used) and
// "sample_rate". The loader checks the version, collects the document's parts
// and builds the architecture: "Linear", "ConvNet", "LSTM", "CatLSTM",
// "WaveNet" or "CatWaveNet".
//
// Every failure raises an exception with a literal message and nothing is
// kept. Documents come from anyone, so the text is read within bounds:
// loadModelDocument refuses a text longer than maxDocumentBytes, nesting
// deeper than maxDocumentDepth and more than maxDocumentValues JSON values
// outside "weights", and reads the weights straight into floats (a JSON value
// per weight would take four times as much memory as the text).

#include "dsp/nam/dsp.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace NAMCore
{

inline constexpr std::size_t maxDocumentBytes = std::size_t(256) << 20;
inline constexpr std::size_t maxDocumentDepth = 64;
inline constexpr std::size_t maxDocumentValues = std::size_t(1) << 20;

// The loudness a document may declare. Normalisation brings the output to
// -18 dB by it, so it is a gain of up to +132 dB or down to -68 dB: real
// models measure within about -40 ... 0 dB, and a value beyond these bounds
// would only make the block silent or deafening.
inline constexpr double minLoudnessDb = -150.0;
inline constexpr double maxLoudnessDb = 50.0;

struct Version
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The document's parts, handed from reading to construction.
struct ModelConfig
{
    std::string version;
    std::string architecture;
    nlohmann::json config;
    nlohmann::json metadata; // null when the document has none
    std::vector<float> weights;
    double sampleRate = -1.0; // -1 when the document declares none
};

// "major.minor.patch": the parts before the first ".", up to the next ".",
// and the rest up to the end or a line break, each read as std::stoi reads
// (leading blanks, a sign and digits; anything after ignored), so "0.5.4.1"
// reads as 0.5.4 and "0.5.2beta" as 0.5.2. Throws std::invalid_argument
// "Invalid version string: <text>" for a part without digits,
// std::out_of_range "Version string out of range: <text>" beyond 32 bits and
// std::invalid_argument "Negative version component: <text>".
Version parseVersion(const std::string& text);

// Returns for 0.5.x; otherwise throws std::runtime_error "Model config is an
// unsupported version <text>. Try either converting the model to a more
// recent version, or update your version of the NAM plugin.".
void checkVersion(const std::string& text);

// Every element of the document's "weights" as a float. "Corrupted model file
// is missing weights." without it; the JSON library's type error for an
// element that is not a number, "Number out of range" for one beyond float's
// range.
std::vector<float> readWeights(const nlohmann::json& document);

// Fills config from the document (checking the version first) and returns the
// model createModel builds from a copy of it.
std::unique_ptr<DSP> parseModelConfig(const nlohmann::json& document, ModelConfig& config);

// The model of the record's architecture, with the document's loudness (-18
// without one; "Invalid model document: the loudness must be within -150 ...
// 50 dB" beyond the bounds above) and declared sample rate. "Unrecognized architecture" for an
// unknown one; configuration keys that are absent or of the wrong type fail
// with the JSON library's type error; the architecture's own errors pass
// through. Loudness normalisation stays off: the owner decides.
std::unique_ptr<DSP> createModel(ModelConfig config);

// parseModelConfig into a record of its own.
std::unique_ptr<DSP> loadModel(const nlohmann::json& document);

// The model of a document's text, read within the bounds above ("Invalid
// model document: ..." beyond them) and otherwise as loadModel reads the
// parsed document; the JSON library's parse error for text that is not JSON.
std::unique_ptr<DSP> loadModelDocument(std::string_view text);

} // namespace NAMCore

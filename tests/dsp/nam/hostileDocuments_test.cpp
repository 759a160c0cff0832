// Model documents are shared by anyone: each one below must be refused with
// its error, through the text entry the NAM block uses, without a crash, an
// out-of-bounds access or a huge allocation (the tests run under
// AddressSanitizer).

#include "dsp/nam/modelLoader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace hostileDocumentsTest
{
using nlohmann::json;

namespace
{
json waveNetArray(int channels, std::vector<int> dilations, int kernel = 3)
{
    return {{"input_size", 1},     {"condition_size", 1},      {"head_size", 1},
            {"channels", channels}, {"kernel_size", kernel},    {"dilations", dilations},
            {"activation", "Tanh"}, {"gated", false},           {"head_bias", true}};
}

// Wraps one layer array in a whole document. The weight count is not derived from the array, so a
// caller who wants a loadable model must work it out. The misshapen arrays pass 45, and their
// expected errors require the shape to be checked before the weights are counted.
json waveNet(const json& array, std::size_t weights)
{
    return {{"version", "0.5.1"},
            {"architecture", "WaveNet"},
            {"config", {{"layers", {array}}, {"head", nullptr}, {"head_scale", 1.0}}},
            {"weights", std::vector<float>(weights, 0.1f)}};
}

// A well-formed small WaveNet: channels 2, kernel 3, dilations 1, 2.
const json good = waveNet(waveNetArray(2, {1, 2}), 2 + 2 * (12 + 2 + 2 + 4 + 2) + 2 + 1 + 1);

// With an empty inner text the innermost pair of brackets is an empty array; any other inner text
// must be JSON itself for the result to parse.
std::string nested(std::size_t depth, const std::string& inner)
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Puts raw text in place of one value, adding the key if it is absent. This lets a test write what
// a json value cannot hold, such as 1e999, and nest deeply without building a json value of that
// depth. doc is a copy, so the shared good document stays as it is.
std::string withKey(json doc, const char* key, const std::string& rawValue)
{
    doc[key] = "@@";
    std::string text = doc.dump();
    // The four characters are the placeholder with its quotes, so rawValue lands as bare JSON and
    // not as a string. find takes the first match, so no earlier string in the document may equal
    // the placeholder.
    text.replace(text.find("\"@@\""), 4, rawValue);
    return text;
}

// Both parameters are json, so that a test can pass a wrong type or a number beyond an int. The
// two weights fit one tap and a bias: a receptive field of true, if converted to 1, would match
// them, and only the type check refuses it. Cut to 32 bits, 4294967298 would become 2 and 2^64 - 1
// would become -1.
json linear(const json& receptiveField, const json& bias)
{
    return {{"version", "0.5.1"},
            {"architecture", "Linear"},
            {"config", {{"receptive_field", receptiveField}, {"bias", bias}}},
            {"weights", {0.5, 0.25}}};
}

// A ConvNet of one channel and one layer with a batch norm: two convolution
// taps, the norm's mean, variance, weight, bias and epsilon, the head's weight and bias.
json convNetWithBatchNorm(float variance, float epsilon, float weight = 1.0f)
{
    // A batch norm scales by weight / sqrt(variance + epsilon). A variance of -1e-5 and an epsilon
    // of 1e-5 add up to 0, which cannot be divided by. With variance 0, epsilon 1e-45f and weight
    // 1e30 the root is about 3.7e-23 and the scale about 2.7e52, above the 3.4e38 a float can
    // hold.
    return {{"version", "0.5.1"},
            {"architecture", "ConvNet"},
            {"config", {{"channels", 1}, {"batchnorm", true}, {"dilations", {1}}, {"activation", "Tanh"}}},
            {"weights", {0.5f, 0.25f, 0.1f, variance, weight, 0.0f, epsilon, 1.0f, 0.0f}}};
}

json withLoudness(json doc, const json& loudness)
{
    // Replaces the metadata as a whole. The loudness is json so that true can be passed as well as
    // a number.
    doc["metadata"] = {{"loudness", loudness}};
    return doc;
}

struct HostileDocument
{
    const char* what;
    // A function, so that each text is built when its turn comes and the largest ones need not
    // exist together.
    std::function<std::string()> text;
    const char* error; // the start of the message
};
} // namespace

TEST(NamHostileDocuments, EveryDocumentIsRefusedWithItsError)
{
    // The lambdas that cut or extend this text capture it by reference, which holds because the
    // loop below calls them before the test returns.
    const std::string goodText = good.dump();
    const HostileDocument documents[] = {
        {"wrong version", [] { json d = good; d["version"] = "0.4.9"; return d.dump(); },
         "Model config is an unsupported version 0.4.9."},
        {"a version of eleven nines", [] { json d = good; d["version"] = "99999999999.5.0"; return d.dump(); },
         "Version string out of range: "},
        {"truncated", [&] { return goodText.substr(0, goodText.size() / 2); }, "[json.exception.parse_error.101]"},
        {"not JSON", [] { return std::string("NAM\x01\x02"); }, "[json.exception.parse_error.101]"},
        {"empty", [] { return std::string(); }, "[json.exception.parse_error.101]"},
        {"trailing bytes", [&] { return goodText + "}"; }, "[json.exception.parse_error.101]"},
        {"a weight overflowing a double", [] { return withKey(good, "weights", "[1e999]"); },
         "[json.exception.out_of_range.406]"},
        {"one weight too few", [] { json d = good; d["weights"].erase(0); return d.dump(); },
         "Parameter mismatch: provided 49 weights, but the model expects more."},
        {"one weight too many", [] { json d = good; d["weights"].push_back(0); return d.dump(); },
         "Parameter mismatch: assigned 50 parameters, but 51 were provided."},
        {"no weights at all", [] { json d = good; d["weights"] = json::array(); return d.dump(); },
         "Parameter mismatch: provided 0 weights"},
        {"negative channels", [] { return waveNet(waveNetArray(-16, {1, 2}), 45).dump(); },
         "Invalid model shape: the channels must be at least 1"},
        {"negative kernel size", [] { return waveNet(waveNetArray(2, {1}, -3), 45).dump(); },
         "Invalid model shape: the kernel size must be at least 1"},
        {"negative dilation", [] { return waveNet(waveNetArray(2, {1, -2}), 45).dump(); },
         "Invalid model shape: a dilation must be at least 0"},
        {"channels beyond int",
         []
         {
             json d = good;
             // A double of 1000 x (2^32 + 1); cut to 32 bits it would pass as 1000 channels.
             d["config"]["layers"][0]["channels"] = 4.294967297e12;
             return d.dump();
         },
         "Number out of range"},
        {"a receptive field of 2^32 + 2", [] { return linear(4294967298LL, true).dump(); }, "Number out of range"},
        {"a receptive field of 2^64 - 1", [] { return linear(18446744073709551615ULL, true).dump(); },
         "Number out of range"},
        {"a receptive field of true", [] { return linear(true, true).dump(); },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"a bias flag of 1", [] { return linear(2, 1).dump(); },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"channels of true",
         []
         {
             json d = good;
             d["config"]["layers"][0]["channels"] = true;
             return d.dump();
         },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"a dilation of 2^32 + 1",
         []
         {
             json d = good;
             // Cut to 32 bits this would be 1, a valid dilation, so the range has to be checked
             // before the conversion.
             d["config"]["layers"][0]["dilations"][1] = 4294967297LL;
             return d.dump();
         },
         "Number out of range"},
        {"a gated flag of 0",
         []
         {
             json d = good;
             // The good document has false here, so a 0 converted to false would load without an
             // error.
             d["config"]["layers"][0]["gated"] = 0;
             return d.dump();
         },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"a weight of true", [] { return withKey(good, "weights", "[true]"); },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"a loudness of +1e300 dB", [] { return withLoudness(good, 1e300).dump(); },
         "Invalid model document: the loudness must be within -150 ... 50 dB"},
        {"a loudness of -300 dB", [] { return withLoudness(good, -300).dump(); },
         "Invalid model document: the loudness must be within -150 ... 50 dB"},
        {"a loudness of 50.001 dB", [] { return withLoudness(good, 50.001).dump(); },
         "Invalid model document: the loudness must be within -150 ... 50 dB"},
        {"a loudness of true", [] { return withLoudness(good, true).dump(); },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"a batch norm of negative variance", [] { return convNetWithBatchNorm(-1.0f, 1e-5f).dump(); },
         "Invalid model document: the variance plus epsilon of batch norm channel 0 is not positive"},
        {"a batch norm whose epsilon cancels its variance",
         [] { return convNetWithBatchNorm(-1e-5f, 1e-5f).dump(); },
         "Invalid model document: the variance plus epsilon of batch norm channel 0 is not positive"},
        {"a batch norm of zeros", [] { return convNetWithBatchNorm(0.0f, 0.0f).dump(); },
         "Invalid model document: the variance plus epsilon of batch norm channel 0 is not positive"},
        {"a batch norm whose scale overflows",
         [] { return convNetWithBatchNorm(0.0f, 1e-45f, 1e30f).dump(); },
         "Invalid model document: the scale or offset of batch norm channel 0 is not a finite number"},
        {"huge channels", [] { return waveNet(waveNetArray(2000000000, {0}, 1), 45).dump(); }, "Model too large"},
        {"huge kernel", [] { return waveNet(waveNetArray(2, {0}, 2000000000), 45).dump(); }, "Model too large"},
        {"dilations giving R = 65536", [] { return waveNet(waveNetArray(2, {65535}, 2), 45).dump(); },
         "Invalid model shape: the receptive field of layer array 0 is 65536"},
        {"dilations giving R = 65537", [] { return waveNet(waveNetArray(2, {32767, 1}, 3), 45).dump(); },
         "Invalid model shape: the receptive field of layer array 0 is 65537"},
        {"dilations giving R beyond 64 bits",
         [] { return waveNet(waveNetArray(2, std::vector<int>(50, 2147483647), 2147483647), 45).dump(); },
         "Invalid model shape: the receptive field of layer array 0 is beyond 2^64"},
        {"too many layers for the buffers",
         [] { return waveNet(waveNetArray(8, std::vector<int>(300, 1)), 45).dump(); },
         "Model too large: its buffers would take more than 512 MiB"},
        {"10^5 nested arrays as the config", [] { return withKey(good, "config", nested(100000, "")); },
         "Invalid model document: nested more than 64 levels deep"},
        {"10^5 nested arrays in the metadata", [] { return withKey(good, "metadata", nested(100000, "1")); },
         "Invalid model document: nested more than 64 levels deep"},
        {"10^5 nested arrays as a weight",
         [] { return withKey(good, "weights", "[0.5," + nested(100000, "") + "]"); },
         "Invalid model document: nested more than 64 levels deep"},
        {"10^5 nested objects",
         []
         {
             std::string t;
             for (int i = 0; i < 100000; ++i)
                 t += "{\"a\":";
             // The closings match the openings, so the text is well-formed and its depth is the
             // reason to refuse it.
             return t + "1" + std::string(100000, '}');
         },
         "Invalid model document: nested more than 64 levels deep"},
        {"a million values besides the weights",
         []
         {
             std::string zeros = "[";
             // The loop writes maxDocumentValues zeros and the closing text adds one more, so the
             // metadata alone holds 1048577 values, one above the bound.
             for (std::size_t i = 0; i < NAMCore::maxDocumentValues; ++i)
                 zeros += "0,";
             return withKey(good, "metadata", zeros + "0]");
         },
         "Invalid model document: more than 1048576 values besides the weights"},
        {"a text beyond the size bound", [] { return std::string(NAMCore::maxDocumentBytes + 1, ' '); },
         "Invalid model document: 268435457 bytes (at most 268435456)"},
    };
    for (const auto& d : documents)
    {
        try
        {
            auto model = NAMCore::loadModelDocument(d.text());
            // This records a failure without leaving the loop, so one run reports on the remaining
            // documents too.
            ADD_FAILURE() << d.what << ": accepted";
        }
        catch (const std::exception& e)
        {
            // rfind from position 0 can match only at the start. Comparing the prefix leaves room
            // for details after it, such as the position of a parse error.
            EXPECT_EQ(std::string(e.what()).rfind(d.error, 0), 0u) << d.what << ": " << e.what();
        }
    }
}

} // namespace hostileDocumentsTest

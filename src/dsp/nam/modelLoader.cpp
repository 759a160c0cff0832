/*
 * Turns a NAM document into a ready DSP object, from either a parsed JSON value or raw text. Both
 * routes meet in fillConfig, which gathers the parts into a ModelConfig, and then in createModel,
 * which picks the architecture and reads its configuration keys. For raw text, DocumentReader
 * builds the JSON value from parser events but diverts the top-level weights into a float vector.
 * The weights reach fillConfig through a callback, so a bad version is reported before a bad
 * weight on both routes.
 */
#include "dsp/nam/modelLoader.h"

#include "core/json.h"
#include "dsp/nam/convNet.h"
#include "dsp/nam/linear.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/modelSize.h"
#include "dsp/nam/waveNet.h"

#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>

namespace NAMCore
{
namespace
{
using nlohmann::json;
using qdx::core::readFieldValue;

// Keeps the exception type of std::stoi but replaces its message with one that quotes the whole
// version text, not just the failing part.
int versionPart(const std::string& part, const std::string& text)
{
    try
    {
        return std::stoi(part);
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("Version string out of range: " + text);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("Invalid version string: " + text);
    }
}

[[noreturn]] void invalidDocument(const std::string& why)
{
    throw std::runtime_error("Invalid model document: " + why);
}

const json& documentField(const json& document, const char* key)
{
    // A document that is, say, an array fails here with the library's type error 302 before the
    // field lookup.
    if (!document.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + document.type_name(),
                                       &document);
    return qdx::core::requiredField(document, key);
}

std::vector<int> readInts(const json& value)
{
    if (!value.is_array())
        return value.get<std::vector<int>>(); // the library's type error
    std::vector<int> ints;
    ints.reserve(value.size());
    for (const auto& element : value)
        ints.push_back(readFieldValue<int>(element));
    return ints;
}

// Read through the library's inserting lookup on a copy: an absent key is null.
wavenet::LayerArrayParams readLayerArray(json& entry)
{
    wavenet::LayerArrayParams p;
    // The keys are read in this order, so the first one that is absent or of the wrong type
    // decides which error is reported.
    p.dilations = readInts(entry["dilations"]);
    p.headBias = entry["head_bias"].get<bool>();
    p.gated = entry["gated"].get<bool>();
    p.activation = entry["activation"].get<std::string>();
    p.kernelSize = readFieldValue<int>(entry["kernel_size"]);
    p.channels = readFieldValue<int>(entry["channels"]);
    p.headSize = readFieldValue<int>(entry["head_size"]);
    p.conditionSize = readFieldValue<int>(entry["condition_size"]);
    p.inputSize = readFieldValue<int>(entry["input_size"]);
    return p;
}

// Fills the record from the document; weights() reads the weights at the
// point where the version has been checked and the other parts found.
void fillConfig(const json& document, ModelConfig& config, const std::function<std::vector<float>()>& weights)
{
    const std::string version = documentField(document, "version").get<std::string>();
    checkVersion(version);
    const json& architecture = documentField(document, "architecture");
    const json& modelConfig = documentField(document, "config");
    // Reading the weights into a local first leaves config untouched if this throws.
    std::vector<float> values = weights();

    config.version = version;
    // Only the presence of the architecture was checked above. Its type is checked here, so a bad
    // weight is reported before an architecture that is not a string.
    config.architecture = architecture.get<std::string>();
    config.config = modelConfig;
    const auto metadata = document.find("metadata");
    config.metadata = metadata != document.end() ? *metadata : json();
    config.weights = std::move(values);
    const auto sampleRate = document.find("sample_rate");
    config.sampleRate = sampleRate != document.end() ? readFieldValue<double>(*sampleRate) : -1.0;
}

// Reads a document's text event by event: everything but the top-level
// "weights" array into a JSON value (bounded in depth and size), the weights
// straight into floats.
class DocumentReader
{
public:
    // Must stay in place while parsing, because stack and target point into it.
    json root;
    bool weightsRead = false; // "weights" was an array, read into weights
    std::vector<float> weights;
    std::exception_ptr weightError; // the first element that is not a usable number

    // The events return true to keep the parser going; a refusal leaves by exception instead.
    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
    bool string(json::string_t& value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t& value) { return scalar(json(json::binary_t(std::move(value)))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t)
    {
        if (weightsNext)
        {
            // The placeholder keeps the key present for the missing-weights check.
            weightsNext = false;
            *target = json::array();
            // This array does not go through place(), so it is counted here. Its elements are not
            // counted.
            countValue();
            inWeights = true;
            return true;
        }
        return open(json::value_t::array);
    }
    bool end_object() { return close(); }
    bool end_array()
    {
        // With skipped at 0 this is the end of the weights array itself, which was never pushed on
        // the stack, so nothing is popped. Otherwise it ends an array inside an element, and
        // close() lowers skipped.
        if (inWeights && skipped == 0)
        {
            inWeights = false;
            weightsRead = true;
            return true;
        }
        return close();
    }

    bool key(json::string_t& name)
    {
        if (inWeights)
            return true; // inside an element that is not a number
        // A stack of one means the root object is the only open container, so a "weights" key
        // inside "config", for example, is read as an ordinary value.
        weightsNext = stack.size() == 1 && name == "weights";
        if (weightsNext)
        {
            // A repeated key replaces what came before, as in a parsed value.
            weightsRead = false;
            weights.clear();
            weightError = nullptr;
        }
        // Creates the entry as null if it is new; the value event that follows fills it through
        // this pointer.
        target = &(*stack.back())[name];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& error)
    {
        // Rethrown as the type the library's own parser throws.
        switch (error.id / 100)
        {
        case 1:
            throw *static_cast<const json::parse_error*>(&error);
        case 4:
            throw *static_cast<const json::out_of_range*>(&error);
        default:
            throw std::runtime_error(error.what());
        }
    }

private:
    bool scalar(json value)
    {
        if (inWeights)
        {
            // Values deeper inside belong to an element that open() has already passed to
            // addWeight.
            if (skipped == 0)
                addWeight(value);
            return true;
        }
        // Clears the mark when "weights" is a plain value. It is then stored in root, and
        // weightsRead stays false so that readWeights deals with it.
        weightsNext = false;
        place(std::move(value));
        return true;
    }

    bool open(json::value_t type)
    {
        if (inWeights)
        {
            // Only the outermost container of an element counts as a weight, and it records an
            // error. In [1, [2, 3], 4] the inner array raises skipped to 1, 2 and 3 are ignored,
            // its end brings skipped back to 0, and 4 is dropped because an error is already held.
            if (skipped++ == 0)
                addWeight(json(type));
            // The open containers are those on the stack, the weights array, which is not on it,
            // and the skipped ones. An array directly inside the weights is at depth 1 + 1 + 1 =
            // 3.
            checkDepth(stack.size() + 1 + skipped);
            return true;
        }
        weightsNext = false;
        // Checked before the push: with 64 containers open, one more gives 65 and is refused.
        checkDepth(stack.size() + 1);
        stack.push_back(place(json(type)));
        return true;
    }

    bool close()
    {
        if (inWeights)
        {
            --skipped;
            return true;
        }
        stack.pop_back();
        return true;
    }

    // Stores a value at the current position and returns its address, which open() pushes so that
    // later events fill the container in place.
    json* place(json value)
    {
        countValue();
        if (stack.empty())
        {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack.back();
        if (parent.is_array())
        {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *target = std::move(value);
        return target;
    }

    void addWeight(const json& value)
    {
        // Only the first error is kept, and the elements after it are not converted.
        if (weightError)
            return;
        try
        {
            weights.push_back(readFieldValue<float>(value));
            // Checked as the list grows, so an oversized one stops the parse early. The argument
            // is simply a size that fails the check and so raises the usual error.
            if (weights.size() > maxModelBytes / sizeof(float))
                checkModelBytes(maxModelBytes + 1);
        }
        catch (const std::length_error&)
        {
            // A size error ends the parse at once instead of being held back like a bad element.
            throw;
        }
        catch (...)
        {
            // Raised where the weights are read, after the version check.
            weightError = std::current_exception();
        }
    }

    void countValue()
    {
        if (++values > maxDocumentValues)
            invalidDocument("more than " + std::to_string(maxDocumentValues) + " values besides the weights");
    }

    static void checkDepth(std::size_t depth)
    {
        if (depth > maxDocumentDepth)
            invalidDocument("nested more than " + std::to_string(maxDocumentDepth) + " levels deep");
    }

    // Appending to an array may move its elements, but a parent receives a new element only after
    // its open child has been closed and popped, so the pointers held here stay valid.
    std::vector<json*> stack; // the open arrays and objects
    // Stale once a nested object closes, but in an object the next key event sets it again before
    // another value is placed.
    json* target = nullptr;   // the value of the last key
    bool weightsNext = false; // the last key was the top-level "weights"
    bool inWeights = false;
    std::size_t skipped = 0; // depth inside a weight that is an array or object
    std::size_t values = 0;
};
} // namespace

Version parseVersion(const std::string& text)
{
    // "0.5.4" splits into "0", "5" and "4". A missing part becomes an empty string, so "0.5" fails
    // in versionPart as an invalid version.
    const std::size_t first = text.find('.');
    const std::string major = text.substr(0, first);
    const std::string rest = first == std::string::npos ? std::string() : text.substr(first + 1);
    const std::size_t second = rest.find('.');
    const std::string minor = rest.substr(0, second);
    std::string patch = second == std::string::npos ? std::string() : rest.substr(second + 1);
    // std::stoi skips leading white space, line breaks included, so without this cut a patch on
    // the next line would be accepted.
    patch = patch.substr(0, patch.find('\n'));

    // Braced initialisers are evaluated from left to right, so the leftmost bad part decides the
    // error.
    const Version v{versionPart(major, text), versionPart(minor, text), versionPart(patch, text)};
    if (v.major < 0 || v.minor < 0 || v.patch < 0)
        throw std::invalid_argument("Negative version component: " + text);
    return v;
}

void checkVersion(const std::string& text)
{
    const Version v = parseVersion(text);
    if (v.major == 0 && v.minor == 5)
        return;
    throw std::runtime_error("Model config is an unsupported version " + text +
                             ". Try either converting the model to a more recent version, or update your version "
                             "of the NAM plugin.");
}

std::vector<float> readWeights(const json& document)
{
    const auto found = document.is_object() ? document.find("weights") : document.end();
    if (!document.is_object() || found == document.end())
        throw std::runtime_error("Corrupted model file is missing weights.");
    // A null value has nothing to visit and gives an empty list, which is left for the
    // architecture to judge.
    std::vector<float> weights;
    // Iterating a value that is not an array visits its values (a number is one).
    for (const auto& element : *found)
        weights.push_back(readFieldValue<float>(element));
    // Called for its size check alone; the byte count is not needed.
    floatBytes(weights.size());
    return weights;
}

std::unique_ptr<DSP> parseModelConfig(const json& document, ModelConfig& config)
{
    fillConfig(document, config, [&] { return readWeights(document); });
    // createModel works on a copy, so the null entries its inserting lookups may add do not show
    // up in the caller's config.
    return createModel(config);
}

std::unique_ptr<DSP> loadModel(const json& document)
{
    ModelConfig config;
    return parseModelConfig(document, config);
}

std::unique_ptr<DSP> createModel(ModelConfig record)
{
    // Repeated here because a record can also be passed in directly, without going through
    // fillConfig.
    checkVersion(record.version);
    double loudness = -18.0;
    if (record.metadata.is_object() && record.metadata.contains("loudness"))
    {
        loudness = readFieldValue<double>(record.metadata["loudness"]);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(loudness >= minLoudnessDb && loudness <= maxLoudnessDb))
            invalidDocument("the loudness must be within " + std::to_string(int(minLoudnessDb)) + " ... " +
                            std::to_string(int(maxLoudnessDb)) + " dB");
    }
    const std::string& architecture = record.architecture;
    const std::vector<float>& weights = record.weights;
    const double rate = record.sampleRate;
    json& config = record.config; // read with the inserting lookup: an absent key reads as null

    if (architecture == "Linear")
    {
        const int receptiveField = readFieldValue<int>(config["receptive_field"]);
        const bool bias = config["bias"].get<bool>();
        return std::make_unique<Linear>(loudness, receptiveField, bias, weights, rate);
    }
    if (architecture == "ConvNet")
    {
        const int channels = readFieldValue<int>(config["channels"]);
        const bool batchNorm = config["batchnorm"].get<bool>();
        const std::vector<int> dilations = readInts(config["dilations"]);
        const std::string activation = config["activation"].get<std::string>();
        return std::make_unique<convnet::ConvNet>(loudness, channels, dilations, batchNorm, activation, weights, rate);
    }
    if (architecture == "LSTM" || architecture == "CatLSTM")
    {
        const int layers = readFieldValue<int>(config["num_layers"]);
        const int inputSize = readFieldValue<int>(config["input_size"]);
        const int hiddenSize = readFieldValue<int>(config["hidden_size"]);
        // A plain "LSTM" passes null even if the document has a "parametric" key, so its input
        // size has to be 1.
        const json parametric = architecture == "CatLSTM" ? config["parametric"] : json();
        return std::make_unique<lstm::LSTM>(loudness, layers, inputSize, hiddenSize, weights, parametric, rate);
    }
    if (architecture == "WaveNet" || architecture == "CatWaveNet")
    {
        std::vector<wavenet::LayerArrayParams> arrays;
        // An absent "layers" reads as null and leaves arrays empty, which is passed on to the
        // WaveNet constructor.
        for (auto& entry : config["layers"])
            arrays.push_back(readLayerArray(entry));
        // The number 0 (integer or floating) asks for a head, which no model has.
        const bool withHead = config["head"] == 0;
        const float headScale = readFieldValue<float>(config["head_scale"]);
        const json parametric = architecture == "CatWaveNet" ? config["parametric"] : json();
        return std::make_unique<wavenet::WaveNet>(loudness, arrays, headScale, withHead, parametric, weights, rate);
    }
    throw std::runtime_error("Unrecognized architecture");
}

std::unique_ptr<DSP> loadModelDocument(std::string_view text)
{
    if (text.size() > maxDocumentBytes)
        invalidDocument(std::to_string(text.size()) + " bytes (at most " + std::to_string(maxDocumentBytes) + ")");
    DocumentReader reader;
    // The result can be ignored because the reader reports parse errors by throwing.
    json::sax_parse(text.begin(), text.end(), &reader);

    ModelConfig config;
    fillConfig(reader.root, config,
               [&]
               {
                   // Covers a repeated key as well: if the last "weights" is not an array,
                   // weightsRead is false and the value in root is used.
                   if (!reader.weightsRead)
                       return readWeights(reader.root); // absent, or not an array
                   if (reader.weightError)
                       std::rethrow_exception(reader.weightError);
                   // The vector belongs to the captured reader, so without the explicit move it
                   // would be copied.
                   return std::move(reader.weights);
               });
    return createModel(std::move(config));
}

} // namespace NAMCore

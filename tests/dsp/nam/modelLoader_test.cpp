// The model document loader: versions, the parts it reads, the architectures
// it builds and its errors, through the parsed-document and the text entry.

#include "dsp/nam/convNet.h"
#include "dsp/nam/linear.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/modelLoader.h"
#include "dsp/nam/waveNet.h"

#include "namTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <typeinfo>

namespace modelLoaderTest
{
using nlohmann::json;

namespace
{
// Runs f and turns its outcome into text, so success and failure can be compared with the same
// kind of assertion. Only exceptions derived from std::exception become their what(); anything
// else passes through to the test runner.
std::string errorOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

using namTest::document;

// Both entries of the loader, which must agree on every document.
std::string loadError(const json& doc)
{
    // A disagreement is recorded without ending the test, and the parsed entry's outcome is
    // returned, so the caller's own comparison still runs. Only the first 200 characters of the
    // document are printed, since the weights can make it long.
    const std::string parsed = errorOf([&] { NAMCore::loadModel(doc); });
    const std::string text = errorOf([&] { NAMCore::loadModelDocument(doc.dump()); });
    EXPECT_EQ(parsed, text) << doc.dump().substr(0, 200);
    return parsed;
}
} // namespace

TEST(NamModelLoader, VersionsAreReadPartByPartAndOnly05IsAccepted)
{
    struct Case
    {
        const char* text;
        const char* error; // empty: accepted
    };
    const std::string unsupported = ". Try either converting the model to a more recent version, or update your "
                                    "version of the NAM plugin.";
    // Each part is read as a leading number: "0.5.2beta" gives patch 2, a fourth part is ignored,
    // and a blank or a plus sign in front does no harm. Three parts are required, so "0.5" and
    // "0.5." count as invalid rather than unsupported. 99999999999 is above the 32-bit int maximum
    // of 2147483647, which has a message of its own.
    const Case cases[] = {
        {"0.5.0", ""},
        {"0.5.1", ""},
        {"0.5.12", ""},
        {"0.5.4.1", ""},
        {"0.5.2beta", ""},
        {" 0.+5.3\nmore", ""},
        {"0.4.0", "Model config is an unsupported version 0.4.0"},
        {"1.5.0", "Model config is an unsupported version 1.5.0"},
        {"0.6.0", "Model config is an unsupported version 0.6.0"},
        {"0.5", "Invalid version string: 0.5"},
        {"a.b.c", "Invalid version string: a.b.c"},
        {"0.5.", "Invalid version string: 0.5."},
        {"", "Invalid version string: "},
        {"0.-5.0", "Negative version component: 0.-5.0"},
        {"99999999999.5.0", "Version string out of range: 99999999999.5.0"},
    };
    for (const auto& c : cases)
    {
        const std::string error = errorOf([&] { NAMCore::checkVersion(c.text); });
        // An empty error marks acceptance. rfind with position 0 tests for a prefix: only the
        // messages that begin with "Model config" carry the long advice, so the table leaves it
        // out and it is appended here.
        if (c.error[0] == '\0')
            EXPECT_EQ(error, "no error") << c.text;
        else if (std::string(c.error).rfind("Model config", 0) == 0)
            EXPECT_EQ(error, c.error + unsupported) << c.text;
        else
            EXPECT_EQ(error, c.error) << c.text;
    }
    // checkVersion only tells whether a version passes, so the parsed numbers are checked
    // directly: a fourth part must not disturb the patch, and the two kinds of bad number must
    // keep distinct exception types.
    const NAMCore::Version v = NAMCore::parseVersion("0.5.4.1");
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 5);
    EXPECT_EQ(v.patch, 4);
    EXPECT_EQ(NAMCore::parseVersion("0.5.2beta").patch, 2);
    EXPECT_THROW(NAMCore::parseVersion("0.-5.0"), std::invalid_argument);
    EXPECT_THROW(NAMCore::parseVersion("99999999999.5.0"), std::out_of_range);
}

TEST(NamModelLoader, EachArchitectureBuildsItsModelFromBothEntries)
{
    struct Case
    {
        const char* architecture;
        // A reference is enough, as the object that typeid yields lives until the program ends.
        const std::type_info& type;
    };
    const Case cases[] = {
        {"Linear", typeid(NAMCore::Linear)},           {"ConvNet", typeid(NAMCore::convnet::ConvNet)},
        {"LSTM", typeid(NAMCore::lstm::LSTM)},         {"CatLSTM", typeid(NAMCore::lstm::LSTM)},
        {"WaveNet", typeid(NAMCore::wavenet::WaveNet)}, {"CatWaveNet", typeid(NAMCore::wavenet::WaveNet)},
    };
    const auto input = testSupport::whiteNoise(300, 2, 0.5f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.architecture);
        const json doc = document(c.architecture);
        NAMCore::ModelConfig config;
        // parseModelConfig returns the model and also fills config with the parts it read, so
        // these can be checked one by one below.
        const auto parsed = NAMCore::parseModelConfig(doc, config);
        const auto fromText = NAMCore::loadModelDocument(doc.dump());
        // Both pointers are dereferenced below, so a null one has to end the test instead of
        // merely being recorded.
        ASSERT_TRUE(parsed && fromText);
        // typeid of the dereferenced pointer gives the exact dynamic type, so a class derived from
        // the expected one would not pass. "LSTM" and "CatLSTM" lead to one class, as do the two
        // WaveNet names.
        EXPECT_EQ(typeid(*parsed), c.type);
        EXPECT_EQ(typeid(*fromText), c.type);
        EXPECT_FALSE(parsed->getNormaliseLoudness());
        EXPECT_EQ(config.architecture, c.architecture);
        EXPECT_EQ(config.version, "0.5.4");
        EXPECT_EQ(config.weights, doc["weights"].get<std::vector<float>>());
        // The document declares neither metadata nor a sample rate: the first shows as a null
        // value, the second as -1.
        EXPECT_TRUE(config.metadata.is_null());
        EXPECT_EQ(config.sampleRate, -1.0);
        // Both models are fresh and get the same samples, so the error must be exactly zero; a
        // weight altered on its way through the text could show up here.
        EXPECT_EQ(testSupport::relativeError(namTest::run(*parsed, input), namTest::run(*fromText, input)), 0.0);
    }
    const auto parametric = NAMCore::loadModel(document("CatWaveNet"));
    // The cast to a reference throws std::bad_cast if the model has another type, which fails the
    // test.
    EXPECT_EQ(dynamic_cast<NAMCore::wavenet::WaveNet&>(*parametric).getParamNames(),
              std::vector<std::string>{"drive"});
}

TEST(NamModelLoader, LoudnessAndSampleRateComeFromTheDocumentWhenPresent)
{
    json doc = document("Linear");
    // -18 and -1 are what a model reports when its document declares no loudness and no sample
    // rate.
    EXPECT_EQ(NAMCore::loadModel(doc)->getLoudnessDb(), -18.0);
    EXPECT_EQ(NAMCore::loadModel(doc)->getModelSampleRate(), -1.0);
    doc["metadata"] = nullptr; // a null metadata counts as none
    EXPECT_EQ(NAMCore::loadModel(doc)->getLoudnessDb(), -18.0);
    // Metadata that is present but lacks a loudness falls back to -18 as well.
    doc["metadata"] = {{"name", "Plexi"}};
    EXPECT_EQ(NAMCore::loadModel(doc)->getLoudnessDb(), -18.0);
    doc["metadata"] = {{"loudness", -12.5}, {"name", "Plexi"}};
    doc["sample_rate"] = 44100;
    for (const auto& model : {NAMCore::loadModel(doc), NAMCore::loadModelDocument(doc.dump())})
    {
        EXPECT_EQ(model->getLoudnessDb(), -12.5);
        EXPECT_EQ(model->getModelSampleRate(), 44100.0);
    }
    // The ends of the range a loudness may declare.
    for (double loudness : {-150.0, 50.0})
    {
        doc["metadata"]["loudness"] = loudness;
        EXPECT_EQ(NAMCore::loadModelDocument(doc.dump())->getLoudnessDb(), loudness);
    }
    // Present keys are converted, whatever they hold.
    doc["sample_rate"] = nullptr;
    // A null sample_rate is an error, unlike the null metadata above, which counts as absent.
    EXPECT_EQ(loadError(doc), "[json.exception.type_error.302] type must be number, but is null");
    // Without this the next check could get the same message from sample_rate and would prove
    // nothing about the loudness.
    doc.erase("sample_rate");
    doc["metadata"]["loudness"] = nullptr;
    EXPECT_EQ(loadError(doc), "[json.exception.type_error.302] type must be number, but is null");
}

TEST(NamModelLoader, BadDocumentsFailWithTheirMessages)
{
    struct Case
    {
        const char* what;
        // Edits a fresh copy of the valid Linear document in place, or replaces it altogether as
        // the array case does.
        std::function<void(json&)> change;
        std::string error;
    };
    // The row with both an unsupported version and a bad weight expects the version's message
    // alone, which fixes the order of the checks. 1e39 is above float's maximum of about 3.4e38
    // and 3e9 above int's 2147483647, so both are valid JSON numbers that do not fit their target.
    // One extra weight fails because the count has to match exactly, not just suffice.
    const Case cases[] = {
        {"lower-case architecture", [](json& d) { d["architecture"] = "wavenet"; }, "Unrecognized architecture"},
        {"no weights", [](json& d) { d.erase("weights"); }, "Corrupted model file is missing weights."},
        {"no version", [](json& d) { d.erase("version"); }, "Missing field: version"},
        {"no architecture", [](json& d) { d.erase("architecture"); }, "Missing field: architecture"},
        {"no config", [](json& d) { d.erase("config"); }, "Missing field: config"},
        {"a version that is no text", [](json& d) { d["version"] = 5; },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"an architecture that is no text", [](json& d) { d["architecture"] = nullptr; },
         "[json.exception.type_error.302] type must be string, but is null"},
        {"an absent integer key", [](json& d) { d["config"].erase("receptive_field"); },
         "[json.exception.type_error.302] type must be number, but is null"},
        {"a boolean key holding a number", [](json& d) { d["config"]["bias"] = 1; },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"a weight that is text", [](json& d) { d["weights"][2] = "0.5"; },
         "[json.exception.type_error.302] type must be number, but is string"},
        {"a weight that is an array", [](json& d) { d["weights"][0] = json::array({1}); },
         "[json.exception.type_error.302] type must be number, but is array"},
        {"a weight beyond float's range", [](json& d) { d["weights"][1] = 1e39; }, "Number out of range"},
        {"a receptive field beyond int's range", [](json& d) { d["config"]["receptive_field"] = 3e9; },
         "Number out of range"},
        {"an unsupported version before bad weights",
         [](json& d) { d["version"] = "0.6.0"; d["weights"][0] = "x"; },
         "Model config is an unsupported version 0.6.0. Try either converting the model to a more recent "
         "version, or update your version of the NAM plugin."},
        {"one weight too many", [](json& d) { d["weights"].push_back(0.0); },
         "Params vector does not match expected size based on architecture parameters"},
        {"a document that is an array", [](json& d) { d = json::array({1, 2}); },
         "[json.exception.type_error.302] type must be object, but is array"},
    };
    for (const auto& c : cases)
    {
        json doc = document("Linear");
        c.change(doc);
        EXPECT_EQ(loadError(doc), c.error) << c.what;
    }
    // Weights that are a number or null are iterated as the library iterates them.
    json one = document("Linear");
    // A receptive field of 1 without bias takes exactly one weight, and iterating a JSON number
    // yields that number once, so the bare 0.5 fills it.
    one["config"] = {{"receptive_field", 1}, {"bias", false}};
    one["weights"] = 0.5;
    EXPECT_EQ(loadError(one), "no error");
    // With a receptive field of 0 and no bias the expected count is zero, which the empty array
    // meets and so does null, as iterating it yields nothing.
    one["config"] = {{"receptive_field", 0}, {"bias", false}};
    one["weights"] = json::array(); // no weights needed at all
    EXPECT_EQ(loadError(one), "no error");
    one["weights"] = nullptr;
    EXPECT_EQ(loadError(one), "no error");
}

TEST(NamModelLoader, TheHeadKeyFailsOnlyWhenItIsTheNumberZero)
{
    // Zero is refused both as an integer and as a floating-point number. The text "0", the number
    // 1, an object and null all load, so the mere presence of the key does not decide.
    const std::pair<json, bool> heads[] = {
        {nullptr, true}, {json::object({{"kind", "linear"}}), true}, {1, true}, {"0", true},
        {0, false},      {0.0, false},
    };
    for (const auto& [head, loads] : heads)
    {
        json doc = document("WaveNet");
        doc["config"]["head"] = head;
        EXPECT_EQ(loadError(doc), loads ? "no error" : "Head not implemented!") << head.dump();
    }
    // A missing key is tried apart from a null one, as the two are different documents.
    json absent = document("WaveNet");
    absent["config"].erase("head");
    EXPECT_EQ(loadError(absent), "no error");
}

} // namespace modelLoaderTest

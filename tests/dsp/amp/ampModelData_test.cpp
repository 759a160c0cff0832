// Reading amplifier model documents: the layouts both forms reach, what the
// block is told to offer, filter normalisation, calibration, and the errors
// of malformed, misshapen and hostile documents.

#include "dsp/amp/ampModelData.h"

#include "support/ampModelDocuments.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace ampModelDataTest
{
using nlohmann::json;
namespace models = testSupport::ampModels;

namespace
{
// Goes through text, so the tests take the same way in as a stored document, parser and size limit
// included.
std::shared_ptr<AmpModelData> read(const json& doc, bool audition = false)
{
    return AmpModelData::fromJson(doc.dump(), audition);
}

// The message fromJson fails with, or "" when it loads.
std::string errorOf(const std::string& text, bool audition = false)
{
    try
    {
        // The model is dropped at once; what matters here is whether loading throws.
        AmpModelData::fromJson(text, audition);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

// A reference into doc, so that edits change the document itself. It is valid while doc lives and
// its layers are not replaced.
json& firstLayer(json& doc)
{
    return doc["coefData"]["rnn"]["layers"][0];
}

// Turns a layout 0 amp into a capture. The params go, since a capture loads without them, and a
// null captureType leaves that key out altogether, which is a case of its own.
json captureDocument(const char* captureType)
{
    json doc = models::schemaOne(0, 3);
    doc["schemaType"] = "CaptureModel";
    doc.erase("params");
    if (captureType != nullptr)
        doc["captureType"] = captureType;
    return doc;
}

// A full-length filter given by its few non-zero taps. Index 0 is the oldest sample and 1023 the
// newest; a repeated index keeps its last value.
std::vector<float> taps(std::initializer_list<std::pair<int, float>> nonZero)
{
    std::vector<float> t(ampKernels::filterTaps, 0.0f);
    for (const auto& [k, v] : nonZero)
        t[std::size_t(k)] = v;
    return t;
}

// Amplitude gain to decibels: db(2) is about 6.02 and db(0.5) about -6.02. The gain must be above
// zero.
double db(double gain)
{
    return 20.0 * std::log10(gain);
}
} // namespace

TEST(AmpModelData, BothFormsReachTheirLayouts)
{
    for (int layout = 0; layout < ampKernels::layoutCount; ++layout)
    {
        if (layout == 6)
            continue; // legacy only
        const auto model = read(models::schemaOne(layout, 1));
        EXPECT_EQ(model->layout(), layout) << "schema 1";
    }
    // Layouts 5, 8 and 9 are thus reached by both forms, and 6 by the legacy one alone.
    for (int layout : {5, 6, 8, 9})
    {
        json doc = models::legacy(layout, 2);
        EXPECT_EQ(read(doc)->layout(), layout) << doc["type"];
        // An absent version and a version of 0 both have to lead to the legacy reader.
        doc["schemaVersion"] = 0;
        EXPECT_EQ(read(doc)->layout(), layout) << doc["type"] << " with schema version 0";
    }

    const auto model = read(models::schemaOne(11, 4));
    EXPECT_EQ(model->stateBlend(), 1.0f);
    // The variant's index is the layout number, and std::get throws if another layout is held. A
    // loaded model must start from silence, so its hidden states have to be zero.
    const auto& record = std::get<11>(model->weights);
    for (const auto& layer : record.hiddenState)
        for (float h : layer)
            EXPECT_EQ(h, 0.0f);
}

TEST(AmpModelData, TheDocumentDecidesWhatTheBlockOffers)
{
    struct Expected
    {
        std::string category;
        bool capture, ripple, compression, showOutputLevel;
        std::vector<std::string> params;
        // Defaults to no adjustment, so a row names it just where the document brings one, as the
        // legacy amp does with -3 dB.
        float outputAdjustDb = 0.0f;
    };
    // Takes the document by value and returns the changed copy. update replaces whole top-level
    // keys, so a new params array takes the place of the old one instead of being merged into it.
    const auto withKeys = [](json doc, const json& keys)
    {
        doc.update(keys);
        return doc;
    };
    // The rows also fix which source wins. An explicit category beats the capture type: the pedal
    // capture renamed to custom gets its compression back. An explicit speakerCompression beats
    // the category's default, in both directions: a drive can turn it on and an amp can turn it
    // off.
    const std::vector<std::tuple<const char*, json, Expected>> cases = {
        {"an amp with one input", models::schemaOne(0, 1), {"amp", false, false, true, true, {}}},
        {"an amp with ripple and two controls",
         models::schemaOne(2, 1),
         {"amp", false, true, true, true, {"p1", "p2"}}},
        {"a legacy amp",
         models::legacy(9, 1),
         {"amp", false, true, true, true, {"gain", "bass", "middle", "treble", "master"}, -3.0f}},
        {"an amp capture", captureDocument("Amp"), {"ampCapture", true, false, true, true, {}}},
        {"an amp and cab capture",
         captureDocument("AmpAndCab"),
         {"ampCabCapture", true, false, true, true, {}}},
        {"a pedal capture", captureDocument("Pedal"), {"pedalCapture", true, false, false, true, {}}},
        {"a capture without a type", captureDocument(nullptr), {"ampCapture", true, false, true, true, {}}},
        {"a capture's params are not read",
         withKeys(captureDocument("Amp"), {{"params", {"a", "b"}}}),
         {"ampCapture", true, false, true, true, {}}},
        {"category before capture type",
         withKeys(captureDocument("Pedal"), {{"category", "custom"}}),
         {"custom", true, false, true, true, {}}},
        {"a drive",
         withKeys(models::schemaOne(0, 1), {{"category", "drive"}}),
         {"drive", false, false, false, false, {}}},
        {"a drive with compression",
         withKeys(models::schemaOne(0, 1), {{"category", "drive"}, {"speakerCompression", true}}),
         {"drive", false, false, true, false, {}}},
        {"an amp without compression",
         withKeys(models::schemaOne(0, 1), {{"speakerCompression", false}}),
         {"amp", false, false, false, true, {}}},
    };
    for (const auto& [name, doc, e] : cases)
    {
        SCOPED_TRACE(name);
        const auto model = read(doc);
        EXPECT_EQ(model->category, e.category);
        EXPECT_EQ(model->isCaptureModel, e.capture);
        EXPECT_EQ(model->hasRippleInput, e.ripple);
        EXPECT_EQ(model->speakerCompressionEnabled, e.compression);
        EXPECT_FALSE(model->showInputLevel);
        EXPECT_EQ(model->showOutputLevel, e.showOutputLevel);
        EXPECT_EQ(model->paramNames, e.params);
        EXPECT_EQ(model->outputAdjustDb, e.outputAdjustDb);
        // Without a calibration section neither side counts as calibrated, and without a filter
        // the output scale stays at the neutral 1.
        EXPECT_FALSE(model->inputCalibrated || model->outputCalibrated);
        EXPECT_EQ(model->outputFilter, nullptr);
        EXPECT_EQ(model->outputScale, 1.0f);
    }
}

TEST(AmpModelData, AnUnknownCaptureTypeLoadsAsAnAmpCaptureWithAWarning)
{
    // In place before the read, so that the warning raised during loading is collected.
    testSupport::LogLines log;
    const auto model = read(captureDocument("Bass"));
    EXPECT_EQ(model->category, "ampCapture");
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 asks whether the line starts with this text. What follows the bracket
    // is left open, so that part of the message may change without breaking the test.
    EXPECT_EQ(lines[0].rfind("WARNING: Unknown capture type: \"Bass\" (", 0), 0u) << lines[0];
}

// The capture type is quoted in the warning: whatever its shape, the line
// stays short, and a document nested deep enough to exhaust the stack of
// whatever walks it is refused before anything reads it.
TEST(AmpModelData, AnyCaptureTypeIsQuotedShortAndFlat)
{
    // Depth 2 gives [["Amp"]].
    const auto nested = [](std::size_t depth)
    { return std::string(depth, '[') + "\"Amp\"" + std::string(depth, ']'); };
    // The value is spliced into the finished text. Building 80 000 levels as a json value and
    // dumping it would recurse through each of them in the test itself. The 4 characters replaced
    // are the marker with its quotes.
    const auto withCaptureType = [](const std::string& rawValue)
    {
        std::string text = captureDocument("@@").dump();
        text.replace(text.find("\"@@\""), 4, rawValue);
        return text;
    };
    struct Case
    {
        const char* name;
        std::string text;
        std::string warning; // the start of the one line, or empty when refused
        std::string error;
    };
    // The first row stays under the limit of 256 levels and must load, with just the outermost
    // array described. The object is likewise named by its member count, and the text of 5000
    // letters is cut to 40.
    const Case cases[] = {
        {"nested 200 deep", withCaptureType(nested(200)), "WARNING: Unknown capture type: an array of 1 value (", ""},
        {"an object", withCaptureType(R"({"type":"Amp","more":[1,2]})"),
         "WARNING: Unknown capture type: an object of 2 members (", ""},
        {"a long text", withCaptureType("\"" + std::string(5000, 'A') + "\""),
         "WARNING: Unknown capture type: \"" + std::string(40, 'A') + "\"... (", ""},
        {"nested 80 000 deep", withCaptureType(nested(80000)), "",
         "Amplifier model document nested more than 256 levels deep"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testSupport::LogLines log;
        // An empty error means that the document loaded despite its odd capture type.
        EXPECT_EQ(errorOf(c.text), c.error);
        const auto lines = log.all();
        // A refused document must leave no warning: one would show that the capture type had been
        // looked at before the depth was checked.
        if (c.warning.empty())
        {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
        // Bounds the whole line, including the part after the bracket that the prefix comparison
        // does not see.
        EXPECT_LT(lines[0].size(), 200u);
    }
}

// The taps are divided by four times their norm, the square root of the sum of their squares, and
// the output scale takes that same factor. Taps times scale therefore equal the original filter,
// and the stored taps have a norm of 0.25.
TEST(AmpModelData, OutputFilterIsNormalisedAndItsLevelMovesToTheOutputScale)
{
    struct Case
    {
        const char* name;
        std::vector<float> taps;
        std::vector<std::pair<int, float>> expected; // the non-zero taps after normalisation
        float scale;
    };
    // In the last row 3 and -4 have norm 5, so the factor is 20: 3/20 is 0.15 and -4/20 is -0.2.
    // The two unit taps show that the position does not matter to the norm.
    const Case cases[] = {
        {"a unit tap on the newest sample", taps({{1023, 1.0f}}), {{1023, 0.25f}}, 4.0f},
        {"a unit tap on the oldest sample", taps({{0, 1.0f}}), {{0, 0.25f}}, 4.0f},
        {"taps of norm 5", taps({{10, 3.0f}, {20, -4.0f}}), {{10, 0.15f}, {20, -0.2f}}, 20.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        json doc = models::schemaOne(0, 5);
        doc["coefData"]["outFilter"] = models::outFilter(c.taps);
        const auto model = read(doc);
        ASSERT_NE(model->outputFilter, nullptr);
        EXPECT_FLOAT_EQ(model->outputScale, c.scale);
        // Spreads the short list over the full length, so that taps which should be zero are
        // checked too.
        std::vector<float> expected(ampKernels::filterTaps, 0.0f);
        for (const auto& [k, v] : c.expected)
            expected[std::size_t(k)] = v;
        for (int k = 0; k < ampKernels::filterTaps; ++k)
            ASSERT_FLOAT_EQ(model->outputFilter->taps[k], expected[std::size_t(k)]) << k;
        // The history must begin empty, or the first block would carry an echo of samples that
        // were never played.
        for (float h : model->outputFilter->history)
            ASSERT_EQ(h, 0.0f);
    }

    // A W with one empty row counts as having no filter and loads. A W without any row is an
    // error, which the table of malformed documents covers.
    json empty = models::schemaOne(0, 5);
    empty["coefData"]["outFilter"] = {{"W", json::array({json::array()})}};
    const auto model = read(empty);
    EXPECT_EQ(model->outputFilter, nullptr);
    EXPECT_EQ(model->outputScale, 1.0f);
}

// The input is adjusted by 4 over its scale and the output by its scale over 4, so the two run in
// opposite directions. An input of 2 volts and an output of 8 volts both give a factor of 2, about
// +6.02 dB.
TEST(AmpModelData, CalibrationAdjustsTheLevelsAgainstFourVolts)
{
    struct Case
    {
        const char* name;
        json doc;
        json calibration;
        bool audition;
        // Kept apart from the decibels, since a scale of exactly 4 volts adjusts by 0 dB and still
        // counts as calibrated, while an absent or null scale gives 0 dB and does not.
        bool inputCalibrated, outputCalibrated;
        double inputAdjustDb, outputAdjustDb;
    };
    // 0.0041 volts lies just inside the limit of 60 dB: 4/0.0041 is about 976, or 59.8 dB, up for
    // the input and down for the output. The audition row takes outputScaleOriginal as a plain
    // gain, not against 4 volts, so 0.5 gives -6.02 dB; both volt scales are passed over and both
    // flags stay false.
    const Case cases[] = {
        {"an amp, both ways",
         models::schemaOne(0, 6),
         {{"inputScaleVolts", 2.0}, {"outputScaleVolts", 8.0}},
         false,
         true,
         true,
         db(2.0),
         db(2.0)},
        {"four volts add nothing",
         models::schemaOne(0, 6),
         {{"inputScaleVolts", 4}, {"outputScaleVolts", 4}},
         false,
         true,
         true,
         0.0,
         0.0},
        {"a pedal capture's output",
         captureDocument("Pedal"),
         {{"outputScaleVolts", 2.0}},
         false,
         false,
         true,
         0.0,
         db(0.5)},
        {"an amp capture ignores its output scale",
         captureDocument("Amp"),
         {{"outputScaleVolts", 2.0}},
         false,
         false,
         false,
         0.0,
         0.0},
        {"a null input scale",
         models::schemaOne(0, 6),
         {{"inputScaleVolts", nullptr}},
         false,
         false,
         false,
         0.0,
         0.0},
        {"the ends of the level range",
         captureDocument("Pedal"),
         {{"inputScaleVolts", 0.0041}, {"outputScaleVolts", 0.0041}},
         false,
         true,
         true,
         db(4.0 / 0.0041),
         db(0.0041 / 4.0)},
        {"audition reads the original scale only",
         captureDocument("Amp"),
         {{"inputScaleVolts", 2.0}, {"outputScaleVolts", 2.0}, {"outputScaleOriginal", 0.5}},
         true,
         false,
         false,
         0.0,
         db(0.5)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The case is const, so the calibration goes into a copy of its document.
        json doc = c.doc;
        doc["calibration"] = c.calibration;
        const auto model = read(doc, c.audition);
        EXPECT_EQ(model->inputCalibrated, c.inputCalibrated);
        EXPECT_EQ(model->outputCalibrated, c.outputCalibrated);
        EXPECT_NEAR(model->inputAdjustDb, c.inputAdjustDb, 1e-5);
        EXPECT_NEAR(model->outputAdjustDb, c.outputAdjustDb, 1e-5);
    }
}

// Each case breaks one thing in a document that otherwise loads and compares the whole message.
// The field names in it run from the outside in, so a fault in the calibration names that section
// first and the key second.
TEST(AmpModelData, MalformedDocumentsFailWithTheFieldsTheyLieIn)
{
    using Edit = std::function<void(json&)>;
    struct Case
    {
        const char* name;
        json base;
        // Changes a copy of base in place, just before it is turned into text.
        Edit edit;
        std::string error;
        // False unless a row says otherwise; the rows on outputScaleOriginal need it true, since
        // that scale is read when auditioning.
        bool audition = false;
    };
    const json amp = models::schemaOne(2, 7); // small: 3 layers of 16 units, 4 inputs
    // Used where the 32-unit shape matters, as for a bg with 31 of its 32 values.
    const json layout0 = models::schemaOne(0, 7);
    const json legacy = models::legacy(8, 8);
    // A pedal capture, because an amp capture ignores its output scale and would load whatever
    // stood there.
    const json pedal = captureDocument("Pedal");
    // The six numbers of an invalid configuration are inputs, layers, units, dense outputs,
    // convolution taps and convolution rows. This amp is 4 3 16 4 16 1. Inputs and units come from
    // the first layer's Wgi, its row length and its row count, so an empty Wgi zeroes both while
    // the layer count stays 3.
    const std::vector<Case> cases = {
        // forms and versions
        {"schema version 2", amp, [](json& d) { d["schemaVersion"] = 2; }, "Unknown model schema version: 2"},
        {"schema version beyond 32 bits", amp, [](json& d) { d["schemaVersion"] = 4294967297LL; },
         "Unknown model schema version: 4294967297"},
        {"an unknown legacy type", legacy, [](json& d) { d["type"] = "lstm_32"; },
         "Unknown model type: lstm_32"},
        {"an unknown network", amp, [](json& d) { d["coefData"]["rnn"]["type"] = "lstm"; },
         "Unknown RNN type: lstm"},
        // required keys
        {"no schema type", amp, [](json& d) { d.erase("schemaType"); }, "Missing field: schemaType"},
        {"no inputs", amp, [](json& d) { d.erase("inputs"); }, "Missing field: inputs"},
        {"inputs not an array", amp, [](json& d) { d["inputs"] = 2; },
         "Within field 'inputs', Expected array"},
        {"no params on an amp", amp, [](json& d) { d.erase("params"); }, "Missing field: params"},
        {"no coefficients", amp, [](json& d) { d.erase("coefData"); }, "Missing field: coefData"},
        {"no layers", amp, [](json& d) { d["coefData"]["rnn"].erase("layers"); }, "Missing field: layers"},
        {"no dense head", amp, [](json& d) { d["coefData"]["outHead"].erase("dense"); },
         "Missing field: dense"},
        {"no convolution weights", amp, [](json& d) { d["coefData"]["outHead"]["conv"].erase("W"); },
         "Missing field: W"},
        {"a layer without bu", amp, [](json& d) { d["coefData"]["rnn"]["layers"][1].erase("bu"); },
         "Missing field: bu"},
        {"a legacy document without type", legacy, [](json& d) { d.erase("type"); }, "Missing field: type"},
        {"a legacy document without params", legacy, [](json& d) { d.erase("params"); },
         "Missing field: params"},
        {"a legacy document without its third layer", legacy, [](json& d) { d["coefData"].erase("gru3"); },
         "Missing field: gru3"},
        {"a legacy document without gain adjustment", legacy, [](json& d) { d.erase("gainAdjDb"); },
         "Missing field: gainAdjDb"},
        // shapes that match no layout
        {"no layer", amp, [](json& d) { d["coefData"]["rnn"]["layers"] = json::array(); },
         "Invalid model configuration: 0 0 0 4 16 1"},
        {"an empty first Wgi", amp, [](json& d) { firstLayer(d)["Wgi"] = json::array(); },
         "Invalid model configuration: 0 3 0 4 16 1"},
        {"two inputs to layout 0's shape", layout0,
         [](json& d)
         {
             // One more number in each row reads as a second input. The rows still agree with each
             // other, so it is the lookup of the shape that fails and not a size check.
             for (auto& row : firstLayer(d)["Wgi"])
                 row.push_back(0.5);
         },
         "Invalid model configuration: 2 3 32 8 32 1"},
        {"two convolution rows", amp,
         [](json& d)
         {
             // The added row is a copy of a good one, so nothing but the number of rows can be
             // refused.
             auto& w = d["coefData"]["outHead"]["conv"]["W"];
             w.push_back(w[0]);
         },
         "Invalid model configuration: 4 3 16 4 16 2"},
        {"an empty convolution", amp, [](json& d) { d["coefData"]["outHead"]["conv"]["W"] = json::array(); },
         "Invalid model configuration: 4 3 16 4 0 0"},
        {"Wgi not an array of arrays", amp,
         [](json& d) {
             // Numbers where rows belong: there is no row length to read, so this fails as a wrong
             // type before any shape is looked up.
             firstLayer(d)["Wgi"] = {1, 2};
         },
         "Within field 'Wgi', Expected array"},
        // tensors of the wrong size or content
        {"a bg of 31", layout0, [](json& d) { firstLayer(d)["bg"].erase(0); },
         "Within field 'bg', Array size mismatch"},
        {"a long Wui row", amp, [](json& d) { firstLayer(d)["Wui"][5].push_back(1.0); },
         "Within field 'Wui', Array size mismatch"},
        {"an extra Whh row", amp,
         [](json& d) { d["coefData"]["rnn"]["layers"][2]["Whh"].push_back(json::array()); },
         "Within field 'Whh', Array size mismatch"},
        {"text among the weights", amp, [](json& d) { firstLayer(d)["Wgh"][3][4] = "0.5"; },
         "Within field 'Wgh', Expected double"},
        {"a weight beyond a float", amp, [](json& d) { firstLayer(d)["Whi"][0][0] = 1e39; },
         "Within field 'Whi', Number out of range"},
        {"a dense bias of 3", amp, [](json& d) { d["coefData"]["outHead"]["dense"]["b"].erase(0); },
         "Within field 'b', Array size mismatch"},
        {"a convolution tap of 3 weights", amp,
         [](json& d) { d["coefData"]["outHead"]["conv"]["W"][0][3].erase(0); },
         "Within field 'W', Array size mismatch"},
        {"a short legacy Wgi", legacy, [](json& d) { d["coefData"]["gru1"]["Wgi"].erase(0); },
         "Within field 'gru1', Within field 'Wgi', Array size mismatch"},
        {"a legacy convolution tap of 7 weights", legacy,
         [](json& d) { d["coefData"]["postConv"]["W"][0][31].erase(0); },
         "Within field 'postConv', Within field 'W', Array size mismatch"},
        // output filter
        {"a filter of 512 taps", amp,
         [](json& d) { d["coefData"]["outFilter"] = models::outFilter(std::vector<float>(512, 1.0f)); },
         "Invalid outFilterKernSz:512"},
        {"a filter without W", amp, [](json& d) { d["coefData"]["outFilter"] = json::object(); },
         "Within field 'outFilter', Missing field: W"},
        {"a filter with an empty W", amp,
         [](json& d) {
             // No row at all is a size mismatch, unlike a single empty row, which means no filter.
             d["coefData"]["outFilter"] = {{"W", json::array()}};
         },
         "Within field 'outFilter', Within field 'W', Array size mismatch"},
        {"a filter tap of two numbers", amp,
         [](json& d)
         {
             // Starts from a valid filter of 1024 taps. The change below leaves that count alone,
             // so the length check passes and the error comes from the tap itself.
             d["coefData"]["outFilter"] = models::outFilter(taps({{1023, 1.0f}}));
             d["coefData"]["outFilter"]["W"][0][7].push_back(1.0);
         },
         "Within field 'outFilter', Within field 'W', Array size mismatch"},
        {"a filter of zeros", amp, [](json& d) { d["coefData"]["outFilter"] = models::outFilter(taps({})); },
         "Within field 'outFilter', All filter taps are zero"},
        {"a filter too loud for a float", amp,
         [](json& d) { d["coefData"]["outFilter"] = models::outFilter(std::vector<float>(1024, 3e38f)); },
         "Within field 'outFilter', Number out of range"},
        // calibration and level adjustments
        {"an input scale of 0", amp,
         [](json& d) {
             // Dividing 4 volts by this scale has no finite result, so zero is refused before any
             // decibels are computed.
             d["calibration"] = {{"inputScaleVolts", 0}};
         },
         "Within field 'calibration', Within field 'inputScaleVolts', Expected a positive number"},
        {"a negative output scale", pedal,
         [](json& d) {
             // A negative ratio has no logarithm.
             d["calibration"] = {{"outputScaleVolts", -2.0}};
         },
         "Within field 'calibration', Within field 'outputScaleVolts', Expected a positive number"},
        {"an input scale whose gain overflows", amp,
         [](json& d) {
             // The gain of 4e300 fits a double but not a float. This message, rather than the one
             // about the level, shows that the float range is checked first.
             d["calibration"] = {{"inputScaleVolts", 1e-300}};
         },
         "Within field 'calibration', Within field 'inputScaleVolts', Number out of range"},
        {"calibration not an object", amp, [](json& d) { d["calibration"] = 4; },
         "Within field 'calibration', Expected object"},
        {"audition without the original scale", pedal,
         [](json& d) {
             // A valid input scale does not stand in for the original scale, which auditioning
             // requires.
             d["calibration"] = {{"inputScaleVolts", 4}};
         },
         "Within field 'calibration', Missing field: outputScaleOriginal", true},
        {"audition with an original scale of 0", pedal,
         [](json& d) {
             // The key is present, so the complaint is about its value and names the key as well
             // as the section.
             d["calibration"] = {{"outputScaleOriginal", 0}};
         },
         "Within field 'calibration', Within field 'outputScaleOriginal', Expected a positive number", true},
        {"a legacy gain adjustment too large for a float", legacy, [](json& d) { d["gainAdjDb"] = 1000; },
         "Within field 'gainAdjDb', Number out of range"},
        // a flag where a number belongs
        {"a legacy gain adjustment of true", legacy, [](json& d) { d["gainAdjDb"] = true; },
         "Within field 'gainAdjDb', [json.exception.type_error.302] type must be number, but is boolean"},
        {"an output scale of true", pedal,
         [](json& d) {
             // Taken as 1 volt, a flag would pass the other checks and quietly turn the output
             // down by 12 dB, so its type has to be refused.
             d["calibration"] = {{"outputScaleVolts", true}};
         },
         "Within field 'calibration', Within field 'outputScaleVolts', [json.exception.type_error.302] type must be "
         "number, but is boolean"},
        // levels no real model has: each would play at a level nobody can hear or survive
        {"an output scale of 1e36 volts", pedal,
         [](json& d) {
             // The ratio 2.5e35 still fits a float, so the overflow check lets it through; at
             // about 708 dB it is the level limit that stops it.
             d["calibration"] = {{"outputScaleVolts", 1e36}};
         },
         "Within field 'calibration', Within field 'outputScaleVolts', Level out of range (at most 60 dB either way)"},
        {"an output scale just beyond +60 dB", pedal,
         [](json& d) {
             // 4000 volts would be exactly 60 dB. 4001 gives a ratio of 1000.25, about 60.002 dB,
             // which pins the upper edge closely.
             d["calibration"] = {{"outputScaleVolts", 4001}};
         },
         "Within field 'calibration', Within field 'outputScaleVolts', Level out of range (at most 60 dB either way)"},
        {"an input scale of 1e-30 volts", amp,
         [](json& d) {
             // 4 over 1e-30 is 4e30, which a float can hold, but it stands for about +612 dB.
             d["calibration"] = {{"inputScaleVolts", 1e-30}};
         },
         "Within field 'calibration', Within field 'inputScaleVolts', Level out of range (at most 60 dB either way)"},
        {"an original scale of 1e-9", pedal,
         [](json& d) {
             // As a plain gain this is -180 dB. The limit holds for attenuation as well as for
             // boost.
             d["calibration"] = {{"outputScaleOriginal", 1e-9}};
         },
         "Within field 'calibration', Within field 'outputScaleOriginal', Level out of range (at most 60 dB either way)",
         true},
        {"a legacy gain adjustment of -100 dB", legacy, [](json& d) { d["gainAdjDb"] = -100; },
         "Within field 'gainAdjDb', Level out of range (at most 60 dB either way)"},
        {"a filter of 1e-45 taps", amp,
         [](json& d) { d["coefData"]["outFilter"] = models::outFilter(std::vector<float>(1024, 1e-45f)); },
         "Within field 'outFilter', Level out of range (at most 60 dB either way)"},
        {"a filter of 1e4 taps", amp,
         [](json& d) { d["coefData"]["outFilter"] = models::outFilter(std::vector<float>(1024, 1e4f)); },
         "Within field 'outFilter', Level out of range (at most 60 dB either way)"},
    };
    for (const auto& c : cases)
    {
        // A fresh copy for each case, since several share one base and an edit must not reach the
        // next row.
        json doc = c.base;
        c.edit(doc);
        // A document that loads yields an empty string, which no row expects, so a missing refusal
        // fails here too.
        EXPECT_EQ(errorOf(doc.dump(), c.audition), c.error) << c.name;
    }
}

TEST(AmpModelData, TextThatIsNotAUsableDocumentFailsBeforeAnyModelIsMade)
{
    // The JSON library's own errors for malformed text and wrong value types.
    EXPECT_NE(errorOf("{\"schemaVersion\": 1,").find("parse_error"), std::string::npos);
    // A number where the category's text belongs: well-formed JSON, refused when the value is
    // read.
    json doc = models::schemaOne(0, 9);
    doc["category"] = 5;
    EXPECT_NE(errorOf(doc.dump()).find("type must be string"), std::string::npos);
    // Text has no infinite numbers: one beyond a double is the library's error.
    doc = models::schemaOne(0, 9);
    doc["calibration"] = {{"inputScaleVolts", 1.0}};
    std::string text = doc.dump();
    // Done in the text, because the library writes an infinite json value as null, and a null
    // scale loads as if it were absent. The 21 characters are the quoted key, the colon and 1.0.
    text.replace(text.find("\"inputScaleVolts\":1.0"), 21, "\"inputScaleVolts\":1e999");
    EXPECT_NE(errorOf(text).find("number overflow"), std::string::npos);

    // Bounded before it is parsed.
    std::string huge = models::schemaOne(0, 9).dump();
    // Inserted before the closing brace, so the text remains valid JSON. The padding alone is as
    // long as the limit, and with the rest of the document the total exceeds it, which leaves the
    // size as the one reason to refuse it.
    huge.insert(huge.size() - 1, ",\"padding\":\"" + std::string(AmpModelData::maxDocumentBytes, 'x') + "\"");
    EXPECT_EQ(errorOf(huge), "Amplifier model document too large");
}

} // namespace ampModelDataTest

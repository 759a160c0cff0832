// The amp block around its model: loading (and failing to load) a document,
// the descriptor and parameter routing each kind of model asks for, and the
// processing chain's levels, its compression and its independence of the
// host's block size.

#include "dsp/amp/ampBlock.h"
#include "dsp/blockTypes.h"

#include "support/ampModelDocuments.h"
#include "support/logLines.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

namespace ampBlockTest
{
using nlohmann::json;
namespace models = testSupport::ampModels;

namespace
{
// Used both to prepare the blocks and to compute test tones and filter responses, so the expected
// figures hold for the rate the block really runs at.
constexpr float rate = 48000.0f;

// A model file in a folder of its own, and the construction parameters naming it.
class ModelFile
{
public:
    // Serialises the document and hands it to the text constructor, which takes any string and so
    // can also write malformed or oversized files.
    explicit ModelFile(const json& doc) : ModelFile(doc.dump()) {}
    explicit ModelFile(const std::string& text) : path(folder.write("model.ampmodel", text)) {}

    // The name "Plexi" and the two tags travel in the reference, not in the model file. The
    // descriptor tests expect to find them again in the block's descriptor.
    dsp::ParamMap params() const
    {
        dsp::ItemRevisionReference reference{
            qdx::core::parseUUID("018f0000-0000-7000-8000-000000000001"),
            dsp::ResolvedItemData{"Plexi", LocalDataRef{path}, {"british", "vintage"}}};
        return dsp::ParamMap{{"model", ParamValue{reference}}};
    }

    dsp::ParamMap params(const char* key, const ParamValue& value) const { return params().set(key, value); }

    // Must stay declared before path: members are initialised in order of declaration, and path's
    // initialiser writes the file into this folder.
    testSupport::TempFolder folder;
    std::string path;
};

// The block's output for the whole input, fed in host blocks of blockSize.
std::vector<float> run(AmpBlock& block, const std::vector<float>& input, std::size_t blockSize = 128)
{
    // Prepares the block anew on each call but does not replace it, so tests that compare runs
    // with a loaded model build a new block for each. The context given to process carries n, the
    // length of the piece at hand, rather than blockSize.
    block.prepare({blockSize, rate});
    return testSupport::runInBlocks(input, blockSize,
                                    [&](const float* const* in, float* const* out, std::size_t n)
                                    { block.process(in, out, {n, rate}); });
}

std::vector<float> sine(std::size_t count, double hz, double amplitude)
{
    std::vector<float> s(count);
    for (std::size_t n = 0; n < count; ++n)
        s[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(n) / rate));
    return s;
}

// Measures from sample "from" to the end, which lets callers leave out the settling time. "from"
// must be smaller than the size, because the difference is the divisor.
double rms(const std::vector<float>& s, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t n = from; n < s.size(); ++n)
        sum += double(s[n]) * s[n];
    return std::sqrt(sum / double(s.size() - from));
}

// The block receives the address of the caller's value. For the temporaries passed in these tests
// that address is valid only until the call returns.
void setParam(AmpBlock& block, const char* id, const ParamValue& value)
{
    block.setParam(id, &value);
}

// A network that passes its first input through three tanh stages and the
// newest tap of the convolution head: y = tanh(tanh(tanh(x))), x for small x.
json nearlyLinear(int layout)
{
    json doc = models::schemaOne(layout, 1, 0.0f);
    const auto& s = ampKernels::layoutShapes[layout];
    for (auto& layer : doc["coefData"]["rnn"]["layers"])
    {
        // Through a sigmoid, -40 gives about 4e-18, so the previous state has practically no share
        // in the new one.
        layer["bu"] = std::vector<float>(std::size_t(s.hidden), -40.0f); // no memory: h = the candidate
        // Input 0 feeds hidden unit 0 in each layer, so the signal stays on unit 0 from one layer
        // to the next.
        layer["Whi"][0][0] = 1.0;
    }
    // The dense part takes up unit 0 with weight 1, and the convolution reads it at the last tap
    // index, which is the newest sample, so no delay is added.
    doc["coefData"]["outHead"]["dense"]["W"][0][0] = 1.0;
    doc["coefData"]["outHead"]["conv"]["W"][0][std::size_t(s.taps - 1)][0] = 1.0;
    return doc;
}

// Works on its own copy, so the caller's document stays as it was. The model's own control names
// are dropped; the descriptor cases show the fixed knobs Gain, Bass, Middle, Treble and Presence
// in their place.
json capture(json doc, const char* captureType = "Amp")
{
    doc["schemaType"] = "CaptureModel";
    doc["captureType"] = captureType;
    doc.erase("params");
    return doc;
}

json withFilter(json doc, const std::vector<float>& taps)
{
    doc["coefData"]["outFilter"] = models::outFilter(taps);
    return doc;
}

// Index 0 is the oldest sample and the highest index the newest, so 1023 filters without delay. k
// must lie below filterTaps, as the index is not checked.
std::vector<float> unitTapAt(int k, float value = 1.0f)
{
    std::vector<float> taps(ampKernels::filterTaps, 0.0f);
    taps[std::size_t(k)] = value;
    return taps;
}

// One line per parameter: "id|label|min..max unit u|default", or "id|label|toggle|default".
std::vector<std::string> describe(const dsp::BlockDescriptor& d)
{
    std::vector<std::string> lines;
    for (const auto& p : d.params)
    {
        // Default stream formatting shortens the numbers: 1.0 prints as "1", 0.5 as "0.5", and a
        // toggle as 1 or 0. The unit appears as its enum number. The expected strings in the tests
        // rely on this.
        std::ostringstream line;
        line << p.id << '|' << p.label << '|';
        if (const auto* n = std::get_if<dsp::NumberSpec>(&p.spec))
            line << n->min << ".." << n->max << " unit " << n->unit << '|' << n->defaultValue;
        else if (const auto* t = std::get_if<dsp::ToggleSpec>(&p.spec))
            line << "toggle|" << t->defaultValue;
        lines.push_back(line.str());
    }
    return lines;
}
} // namespace

TEST(AmpBlock, WithoutAUsableModelItPassesItsInputThrough)
{
    const ModelFile broken(std::string("{\"schemaVersion\": 1, \"coefData\": "));
    const ModelFile unknownVersion(json{{"schemaVersion", 7}});
    // Larger than any document may be: refused before it is read.
    const ModelFile huge(std::string(AmpModelData::maxDocumentBytes + 1, ' '));
    // Written first and removed afterwards, so the parameters hold a well-formed path to a file
    // that is no longer there when the block loads.
    ModelFile missing(models::schemaOne(0, 1));
    std::filesystem::remove(missing.path);

    const dsp::ItemRevisionReference unresolved{qdx::core::parseUUID("018f0000-0000-7000-8000-000000000002"),
                                                {}};
    struct Case
    {
        const char* name;
        dsp::ParamMap params;
        const char* logged; // the one error line's text, or null
    };
    // The first three cases never get as far as opening a file and must log neither an error nor a
    // warning. The other four fail while loading and must say why.
    const Case cases[] = {
        {"no model", {}, nullptr},
        {"a number as the model", dsp::ParamMap{{"model", ParamValue{1.0}}}, nullptr},
        {"an unresolved reference", dsp::ParamMap{{"model", ParamValue{unresolved}}}, nullptr},
        {"malformed text", broken.params(), "parse_error"},
        {"an unknown schema version", unknownVersion.params(), "Unknown model schema version: 7"},
        {"a file too large", huge.params(), "File too large"},
        {"a missing file", missing.params(), "Failed to open file"},
    };
    const auto input = testSupport::whiteNoise(1000, 1, 0.5f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Has to exist before the block, because the model is loaded in the block's constructor
        // and the messages about it would be missed otherwise.
        testSupport::LogLines log;
        AmpBlock block(c.params);
        EXPECT_EQ(block.getModel(), nullptr);
        // The comparison is exact, sample for sample. Blocks of 557 do not divide the 1000 samples
        // evenly: one full block leaves 443.
        for (std::size_t size : {1u, 100u, 557u})
            EXPECT_EQ(run(block, input, size), input);
        const auto d = block.getDescriptor();
        EXPECT_EQ(d.category, "");
        EXPECT_TRUE(d.params.empty());
        EXPECT_EQ(d.numInputChannels, 1);
        EXPECT_EQ(d.numOutputChannels, 1);

        std::vector<std::string> errors;
        // Lines of other levels are ignored, so extra informational logging does not disturb the
        // test.
        for (const auto& line : log.all())
            if (line.rfind("ERROR: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0)
                errors.push_back(line);
        if (c.logged == nullptr)
            EXPECT_TRUE(errors.empty());
        else
        {
            // "File too large" comes with the refusal naming the sizes.
            ASSERT_FALSE(errors.empty());
            EXPECT_NE(errors.back().find("Failed to load amplifier model"), std::string::npos)
                << errors.back();
            EXPECT_NE(errors.back().find(c.logged), std::string::npos) << errors.back();
            // The load failure must be the last message and may appear only once; what comes
            // before it can only be detail from a lower level.
            for (std::size_t i = 0; i + 1 < errors.size(); ++i)
                EXPECT_EQ(errors[i].find("Failed to load amplifier model"), std::string::npos) << errors[i];
        }
    }
}

TEST(AmpBlock, BothAmpTypesOfTheTableLoadTheModelOfTheirParameters)
{
    const ModelFile file(models::schemaOne(2, 1));
    for (const char* type : {"2abdf7c4-51b7-420f-beaa-195d74019013", "dbdc5c36-b792-4d15-b9eb-d41cc8a5b06f"})
    {
        SCOPED_TRACE(type);
        const auto wrapper = createBlockInstance({qdx::core::parseUUID(type), file.params()});
        EXPECT_EQ(wrapper->numInputChannels, 1);
        EXPECT_EQ(wrapper->numOutputChannels, 1);
        // The cast is unchecked and relies on both type identifiers creating an AmpBlock. A table
        // entry changed to another class would make it invalid.
        const auto* block = static_cast<AmpBlock*>(wrapper->getBlock());
        ASSERT_NE(block->getModel(), nullptr);
        EXPECT_EQ(block->getModel()->layout(), 2);
        EXPECT_EQ(wrapper->getDescriptor().name, "Plexi");
    }
}

TEST(AmpBlock, DescriptorListsWhatTheModelOffersWithItsStartValues)
{
    json pedal = capture(models::schemaOne(0, 1), "Pedal");
    // With a calibrated output the level starts at 0 instead of the -18 of the amp models, as the
    // expected list for this case shows.
    pedal["calibration"] = {{"outputScaleVolts", 4.0}};
    json drive = models::schemaOne(2, 1);
    drive["category"] = "drive";
    const std::vector<std::string> tenNames = {"gain", "bass", "middle", "treble", "master",
                                               "a",    "b",    "c",      "d",      "e"};

    struct Case
    {
        const char* name;
        json doc;
        std::vector<std::string> params;
        const char* category;
        bool audition = false;
    };
    // The lists are compared as a whole, so order counts: controls first, then ripple,
    // compression, cabinet switch and output level. The layout 2 and legacy models bring ripple,
    // and the layout 0 ones do not. Auditioning keeps the same parameters as the plain amp capture
    // but starts compression and output level at 0 instead of 3 and -18.
    const std::vector<Case> cases = {
        {"an amp with ripple and two controls",
         models::schemaOne(2, 1),
         {"p1|p1|0..1 unit 2|0.5", "p2|p2|0..1 unit 2|0.5", "ripple|AC Ripple|0..1 unit 1|1",
          "spkrComp|Speaker Compression|0..6 unit 3|3", "outLevel|Output Level|-48..0 unit 3|-18"},
         "amp"},
        {"an amp with a cabinet filter",
         withFilter(models::schemaOne(0, 1), unitTapAt(1023)),
         {"spkrComp|Speaker Compression|0..6 unit 3|3", "enableCab|Enable Cab|toggle|1",
          "outLevel|Output Level|-48..0 unit 3|-18"},
         "amp"},
        {"an amp capture",
         capture(models::schemaOne(0, 1)),
         {"gain|Gain|0..1 unit 2|0.5", "bass|Bass|0..1 unit 2|0.5", "middle|Middle|0..1 unit 2|0.5",
          "treble|Treble|0..1 unit 2|0.5", "presence|Presence|0..1 unit 2|0.5",
          "spkrComp|Speaker Compression|0..6 unit 3|3", "outLevel|Output Level|-48..0 unit 3|-18"},
         "ampCapture"},
        {"an output-calibrated pedal capture",
         pedal,
         {"gain|Gain|0..1 unit 2|0.5", "bass|Bass|0..1 unit 2|0.5", "middle|Middle|0..1 unit 2|0.5",
          "treble|Treble|0..1 unit 2|0.5", "presence|Presence|0..1 unit 2|0.5",
          "outLevel|Output Level|-48..0 unit 3|0"},
         "pedalCapture"},
        {"an amp capture in audition",
         capture(models::schemaOne(0, 1)),
         {"gain|Gain|0..1 unit 2|0.5", "bass|Bass|0..1 unit 2|0.5", "middle|Middle|0..1 unit 2|0.5",
          "treble|Treble|0..1 unit 2|0.5", "presence|Presence|0..1 unit 2|0.5",
          "spkrComp|Speaker Compression|0..6 unit 3|0", "outLevel|Output Level|-48..0 unit 3|0"},
         "ampCapture",
         true},
        {"a drive",
         drive,
         {"p1|p1|0..1 unit 2|0.5", "p2|p2|0..1 unit 2|0.5", "ripple|AC Ripple|0..1 unit 1|1"},
         "drive"},
        {"a legacy model with ten names: the first eight",
         models::legacy(6, 1, 0.3f, tenNames),
         {"gain|gain|0..1 unit 2|0.5", "bass|bass|0..1 unit 2|0.5", "middle|middle|0..1 unit 2|0.5",
          "treble|treble|0..1 unit 2|0.5", "master|master|0..1 unit 2|0.5", "a|a|0..1 unit 2|0.5",
          "b|b|0..1 unit 2|0.5", "c|c|0..1 unit 2|0.5", "ripple|AC Ripple|0..1 unit 1|1",
          "spkrComp|Speaker Compression|0..6 unit 3|3", "outLevel|Output Level|-48..0 unit 3|-18"},
         "amp"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ModelFile file(c.doc);
        // Auditioning is a construction parameter beside the model, so it already decides the
        // start values that the descriptor reports.
        AmpBlock block(c.audition ? file.params("auditionCapture", ParamValue{true}) : file.params());
        const auto d = block.getDescriptor();
        EXPECT_EQ(d.name, "Plexi");
        EXPECT_EQ(d.category, c.category);
        EXPECT_EQ(std::vector<std::string>(d.tags.begin(), d.tags.end()),
                  (std::vector<std::string>{"british", "vintage"}));
        EXPECT_EQ(describe(d), c.params);
        EXPECT_TRUE(d.extraParams.empty());
    }
}

TEST(AmpBlock, ParametersReachWhatTheModelNamesThem)
{
    // A legacy model's own "gain" is a network control, not the capture gain knob.
    const ModelFile legacy(
        models::legacy(6, 1, 0.3f, {"gain", "bass", "middle", "treble", "master", "a", "b", "c", "ninth"}));
    AmpBlock amp(legacy.params());
    setParam(amp, "gain", ParamValue{0.9});
    setParam(amp, "ninth", ParamValue{0.1});
    setParam(amp, "presence", ParamValue{0.2});
    const auto d = describe(amp.getDescriptor());
    EXPECT_EQ(d[0], "gain|gain|0..1 unit 2|0.9");
    for (const auto& line : d)
        EXPECT_EQ(line.find("ninth"), std::string::npos) << line;
    // Eight names, ripple, compression and output level make 11. Setting "presence", a knob of
    // captures, must not add to them.
    EXPECT_EQ(d.size(), 11u); // no tone stack appeared

    const ModelFile captureFile(capture(models::schemaOne(0, 1)));
    AmpBlock cap(captureFile.params());
    setParam(cap, "gain", ParamValue{0.25});
    setParam(cap, "bass", ParamValue{1.0});
    setParam(cap, "spkrComp", ParamValue{4.0});
    setParam(cap, "outLevel", ParamValue{-6.0});
    // Serves as the reference for the calls further down: the whole descriptor, values included,
    // must be the same after them.
    const auto before = cap.getDescriptor();
    EXPECT_EQ(describe(before)[0], "gain|Gain|0..1 unit 2|0.25");
    EXPECT_EQ(describe(before)[1], "bass|Bass|0..1 unit 2|1");
    EXPECT_EQ(describe(before)[5], "spkrComp|Speaker Compression|0..6 unit 3|4");
    EXPECT_EQ(describe(before)[6], "outLevel|Output Level|-48..0 unit 3|-6");
    // This id is accepted as a toggle and as text alike and changes nothing visible. An unknown id
    // is ignored in the same way.
    setParam(cap, "spkrCompFilt", ParamValue{true});
    setParam(cap, "spkrCompFilt", ParamValue{std::string("anything")});
    setParam(cap, "noSuchParameter", ParamValue{1.0});
    EXPECT_EQ(cap.getDescriptor(), before);

    // A value of the wrong kind counts as 0 / off, with a warning, and is never thrown.
    const ModelFile cab(withFilter(models::schemaOne(0, 1), unitTapAt(1023)));
    AmpBlock withCab(cab.params());
    // Opened after the block is built, so that the single line counted below can only come from
    // setting the parameter.
    testSupport::LogLines log;
    // The toggle starts at 1, so reading 0 afterwards shows that the number 1.0 was taken as off
    // and not merely ignored.
    EXPECT_NO_THROW(setParam(withCab, "enableCab", ParamValue{1.0}));
    EXPECT_EQ(describe(withCab.getDescriptor())[1], "enableCab|Enable Cab|toggle|0");
    EXPECT_EQ(log.all().size(), 1u);

    // Without a model there is nothing to route to: the calls must be harmless and must not make
    // parameters appear.
    AmpBlock empty(dsp::ParamMap{});
    setParam(empty, "gain", ParamValue{1.0});
    setParam(empty, "outLevel", ParamValue{-3.0});
    EXPECT_TRUE(empty.getDescriptor().params.empty());
}

TEST(AmpBlock, OutputDoesNotDependOnTheHostBlockSize)
{
    // Every stage at work: a capture (gain knob, tone stack), compression and a cabinet filter.
    const ModelFile file(
        withFilter(capture(models::schemaOne(0, 11)), testSupport::whiteNoise(ampKernels::filterTaps, 3, 0.2f)));
    const auto input = testSupport::whiteNoise(6000, 4, 0.3f);
    std::vector<float> reference;
    // The first size supplies the reference and the others must match it bit for bit. None of the
    // three divides 6000 evenly, and 557 is no multiple of the other two, so block borders fall at
    // different samples.
    for (std::size_t size : {64u, 128u, 557u})
    {
        // A new block for each size, since the network, filters and compression carry state from
        // one run into the next.
        AmpBlock block(file.params());
        setParam(block, "gain", ParamValue{0.8});
        setParam(block, "treble", ParamValue{0.9});
        const auto output = run(block, input, size);
        if (reference.empty())
        {
            reference = output;
            // Two silent outputs would also be equal, so the reference must carry a signal in its
            // second half.
            EXPECT_GT(rms(output, 3000), 1e-3); // not silent
        }
        else
            EXPECT_EQ(output, reference) << "host blocks of " << size;
    }
}

TEST(AmpBlock, AUnitTapOnTheNewestSampleLeavesTheOutputAsWithoutAFilter)
{
    const json doc = models::schemaOne(2, 12);
    const ModelFile plain(doc);
    const ModelFile unitTap(withFilter(doc, unitTapAt(1023)));
    const auto input = testSupport::whiteNoise(3000, 5, 0.5f);
    // Compression is switched off because it reacts to level: only then can the runs with and
    // without the filter differ by a plain factor.
    const auto outputOf = [&](const ModelFile& file, bool cab)
    {
        AmpBlock block(file.params());
        setParam(block, "spkrComp", ParamValue{0.0});
        setParam(block, "enableCab", ParamValue{cab});
        return run(block, input);
    };
    const auto withoutFilter = outputOf(plain, true);
    // The taps (0, ..., 0, 1) become (0, ..., 0, 0.25) with an output scale of 4.
    EXPECT_EQ(outputOf(unitTap, true), withoutFilter);
    // Without the filter the output keeps the scale.
    const auto cabOff = outputOf(unitTap, false);
    // Exact equality is possible because 4 and 0.25 are powers of two: multiplying by them changes
    // only a float's exponent and rounds nothing.
    for (std::size_t n = 0; n < input.size(); ++n)
        ASSERT_EQ(cabOff[n], 4.0f * withoutFilter[n]) << n;
}

// The gain knob of a capture scales the network's input by (81^g - 1) / 8:
// nothing at 0, 20 dB more at 1 than at 0.5.
TEST(AmpBlock, CaptureGainKnobScalesTheNetworkInput)
{
    const ModelFile file(capture(nearlyLinear(0)));
    // The amplitude is tiny so that the tanh stages stay linear. At knob 1 the peak is 1e-3, where
    // three stages lose only about one part in a million.
    const auto input = sine(4800, 440.0, 1e-4);
    std::vector<std::vector<float>> outputs;
    for (double knob : {0.0, 0.5, 1.0})
    {
        AmpBlock block(file.params());
        setParam(block, "gain", ParamValue{knob});
        setParam(block, "spkrComp", ParamValue{0.0});
        outputs.push_back(run(block, input));
    }
    // At knob 0 the factor is (81^0 - 1) / 8 = 0, so the samples must be exactly zero and no
    // tolerance is needed.
    for (float y : outputs[0])
        ASSERT_EQ(y, 0.0f);
    // Knob 0.5 gives (9 - 1) / 8 = 1 and knob 1 gives (81 - 1) / 8 = 10. The first half of the
    // signal is left out as settling time; the rest holds 22 full periods of 440 Hz.
    EXPECT_NEAR(rms(outputs[2], 2400) / rms(outputs[1], 2400), 10.0, 1e-3);
}

// A steady tone whose band-passed detector power is 7.5 dB below full scale
// (the compression's reference) is compressed by the amount, and the make-up
// gives 0.71 dB back per dB: with 6 dB the output ends 1.74 dB below that of
// the same block without compression.
TEST(AmpBlock, SpeakerCompressionSettlesAtItsReferenceLevel)
{
    // The filter (0, ..., 0, 10) scales the network output by 40 ahead of the
    // compression, so the network runs at small, linear levels.
    const ModelFile file(withFilter(nearlyLinear(2), unitTapAt(1023, 10.0f)));
    const double hz = 250.0;
    // Stands for a delay of one sample at the test frequency. Putting it into a filter's transfer
    // function gives the filter's gain for this tone, so the level can be calculated instead of
    // measured.
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    // The detector's filters (one-pole low-pass at 600 Hz, Butterworth
    // high-pass at 100 Hz, times 1.8) and the block's DC blocker at 10 Hz.
    const double lp = 1.0 - std::exp(-2.0 * std::numbers::pi * 600.0 / rate);
    const double k = std::tan(std::numbers::pi * 100.0 / rate);
    const double norm = 1.0 / (k / 0.707 + 1.0 + k * k);
    // The numerator is (1 - z) squared, which is zero at DC where z is 1. The 0.707 in the
    // denominator is the Butterworth Q.
    const std::complex<double> highPass =
        norm * (1.0 - 2.0 * z + z * z) /
        (1.0 + 2.0 * (k * k - 1.0) * norm * z + (1.0 - k / 0.707 + k * k) * norm * z * z);
    const double dc = 1.0 - std::exp(-2.0 * std::numbers::pi * 10.0 / rate);
    // The stages follow one another, so their gains multiply. At 250 Hz the low-pass gives about
    // 0.92 and the high-pass about 0.99, which with the 1.8 makes roughly 1.64.
    const double detector = 1.8 * std::abs(lp / (1.0 - (1.0 - lp) * z)) * std::abs(highPass);
    const double dcBlocker = std::abs(1.0 - dc / (1.0 - (1.0 - dc) * z));
    // Mean square at the detector = 10^-0.75: the amplitude there is sqrt(2) times its root.
    const double amplitude = std::sqrt(2.0 * std::pow(10.0, -0.75)) / detector / dcBlocker / 40.0;

    // The amplitude works out at about 0.0091, small enough for the tanh stages to be practically
    // linear. Six seconds of tone leave the compression time to settle before the last half second
    // is measured.
    const auto input = sine(std::size_t(6 * rate), hz, amplitude);
    const auto outputWith = [&](double amountDb)
    {
        // Both runs differ only in the compression amount. Ripple is turned off so that it cannot
        // add level changes of its own.
        AmpBlock block(file.params());
        setParam(block, "spkrComp", ParamValue{amountDb});
        setParam(block, "ripple", ParamValue{0.0});
        return run(block, input);
    };
    // Dividing the two levels cancels every gain the runs share, such as the output level. 24000
    // samples hold 125 full periods of 250 Hz, so no partial period disturbs the average.
    const double ratio =
        rms(outputWith(6.0), input.size() - 24000) / rms(outputWith(0.0), input.size() - 24000);
    EXPECT_NEAR(20.0 * std::log10(ratio), -6.0 + 0.71 * 6.0, 0.05);
}

TEST(AmpBlock, NonFiniteInputSamplesAreHeardAsSilence)
{
    const ModelFile file(models::schemaOne(0, 13));
    auto input = testSupport::whiteNoise(2000, 6, 0.5f);
    auto zeroed = input;
    input[100] = std::numeric_limits<float>::quiet_NaN();
    input[700] = std::numeric_limits<float>::infinity();
    // The twin input has plain zeros at the same places, so equal outputs mean that a bad sample
    // was treated exactly as a zero.
    zeroed[100] = zeroed[700] = 0.0f;
    AmpBlock a(file.params()), b(file.params());
    const auto output = run(a, input);
    // A NaN reaching the network or a filter would stay in its state and spoil later samples too,
    // hence the comparison of the whole output. NaN never equals itself, so a leaked one fails
    // here as well.
    EXPECT_EQ(output, run(b, zeroed));
    for (float y : output)
        ASSERT_TRUE(std::isfinite(y));
}

// A preset may hold any double: levels of 1e300 dB, knobs of -1e30. The block
// keeps working with bounded values and never puts out a non-finite sample.
TEST(AmpBlock, ExtremeParameterValuesNeverMakeTheOutputNonFinite)
{
    const ModelFile file(withFilter(capture(models::schemaOne(2, 15)),
                                    testSupport::whiteNoise(ampKernels::filterTaps, 9, 0.2f)));
    const auto input = testSupport::whiteNoise(3000, 10, 0.5f);
    // 1e300 lies beyond the range of a float, which ends near 3.4e38. 1e30 fits, but overflows
    // once it is squared or used as an exponent, so both sizes are needed.
    for (double extreme : {1e300, -1e300, 1e30, -1e30})
    {
        AmpBlock block(file.params());
        // The parameters are set together on one block, so their extremes also meet each other in
        // the processing chain.
        for (const char* id : {"gain", "bass", "presence", "spkrComp", "ripple", "inLevel", "outLevel"})
            setParam(block, id, ParamValue{extreme});
        for (float y : run(block, input))
            ASSERT_TRUE(std::isfinite(y)) << extreme;
    }
}

// Parameters arrive on the committing thread while the audio thread runs the
// block: every value is handed over whole (ThreadSanitizer watches).
TEST(AmpBlockConcurrency, ParametersChangeWhileTheBlockProcesses)
{
    const ModelFile file(
        withFilter(capture(models::schemaOne(2, 14)), testSupport::whiteNoise(ampKernels::filterTaps, 7, 0.2f)));
    AmpBlock block(file.params());
    // Done before the thread starts, so that preparing never overlaps with processing. Afterwards
    // process is called from the audio thread alone.
    block.prepare({64, rate});
    std::atomic<bool> done{false};
    std::thread audio(
        [&]
        {
            const auto input = testSupport::whiteNoise(64, 8, 0.5f);
            std::vector<float> output(64);
            const float* in[] = {input.data()};
            float* out[] = {output.data()};
            for (int call = 0; call < 400; ++call)
            {
                block.process(in, out, {64, rate});
                for (float y : output)
                    ASSERT_TRUE(std::isfinite(y));
            }
            done = true;
        });
    const char* ids[] = {"gain",     "bass",   "middle",  "treble",  "presence",
                         "spkrComp", "ripple", "inLevel", "outLevel"};
    // Keeps changing parameters for as long as the audio thread runs. The 9 is the number of ids
    // and has to follow the array. As 9 and 7 share no factor, 63 passes give each id each value
    // from 0 to 6/7.
    for (int i = 0; !done; ++i)
    {
        setParam(block, ids[i % 9], ParamValue{double(i % 7) / 7.0});
        setParam(block, "enableCab", ParamValue{i % 2 == 0});
        // The result is dropped: the call is there to read the parameter values while the other
        // thread is processing.
        block.getDescriptor();
    }
    // The thread uses the block and the flag by reference, so it must have ended before they go
    // out of scope.
    audio.join();
}

} // namespace ampBlockTest

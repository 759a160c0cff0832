// End-to-end runs of gravelume-model: documents of every architecture on WAV
// files, checked against the numpy reference (tests/dsp/nam/nam_reference.py)
// reading the same files with scipy; its answers to bad input; and a model in
// a library played by the NAM block through gravelume-render.

#include "dsp/nam/convNet.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/waveNet.h"

#include "support/requireTool.h"
#include "support/signals.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace modelTest
{
using nlohmann::json;

namespace
{

// Both macros are joined to the paths as adjacent string literals, so each must expand to a quoted
// string. The tools come from the build tree, the numpy reference from the source tree.
const std::string runner = GRAVELUME_BINARY_DIR "/tools/gravelume-model";
const std::string harness = GRAVELUME_BINARY_DIR "/tools/gravelume-render";
const std::string referenceFolder = GRAVELUME_SOURCE_DIR "/tests/dsp/nam";

// What a test gets to see of a finished run. Standard output is not kept, so a test that needs it
// has to start the program itself, as the help test does.
struct RunnerResult
{
    // Stays -1 unless the process exits normally; exit codes are 0 to 255, so -1 cannot be taken
    // for one of them.
    int status = -1;
    std::vector<std::string> stderrLines;
};

// Runs a program through the shell and waits for it. Arguments are wrapped in single quotes, so
// spaces and dollar signs pass unchanged, but no argument may hold a single quote itself. Each
// call overwrites stderr.txt in the folder, so two runs must not share a folder at the same time.
RunnerResult runProgram(const std::string& program, const testSupport::TempFolder& folder,
                        const std::vector<std::string>& arguments)
{
    std::string command = "'" + program + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    command += " > /dev/null 2> '" + folder.file("stderr.txt") + "'";
    // The value of std::system is a wait status, not the exit code: on Linux an exit with 2
    // arrives as 512 and WEXITSTATUS turns it back into 2. A crash shows as -1 or as the shell's
    // 128 plus the signal number, so it cannot pass for the 0 or 2 the tests expect.
    const int raw = std::system(command.c_str());
    RunnerResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(folder.file("stderr.txt"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The banner is dropped here because tests count the lines that are left and expect exactly
    // one for bad input.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            result.stderrLines.push_back(line);
    return result;
}

RunnerResult runModel(const testSupport::TempFolder& folder, const std::vector<std::string>& arguments)
{
    return runProgram(runner, folder, arguments);
}

// Builds one entry of the "layers" list, with one dilation per layer and always a Tanh activation.
// Four sizes of the same type stand side by side, so a swapped pair still compiles: here channels
// come before head, while LayerArrayParams takes the head size first.
json layerArray(int input, int condition, int channels, int head, int kernel, std::vector<int> dilations,
                bool gated, bool headBias)
{
    return {{"input_size", input},    {"condition_size", condition}, {"head_size", head},
            {"channels", channels},   {"kernel_size", kernel},       {"dilations", dilations},
            {"activation", "Tanh"},   {"gated", gated},              {"head_bias", headBias}};
}

// Wraps layer arrays in a complete WaveNet document except for version, metadata and sample rate,
// which documents() adds. The number of weights is computed from the shapes by the class under
// test, so a changed layer needs no hand count, and the seed makes the weights repeatable. A null
// `parametric` gives a plain WaveNet, anything else a CatWaveNet.
json waveNetDocument(const std::vector<json>& arrays, const json& parametric, unsigned seed)
{
    std::vector<NAMCore::wavenet::LayerArrayParams> shapes;
    // The JSON values convert to the field types in the order the struct declares them. Each key
    // read here has to exist, because operator[] on a const json cannot add a missing one;
    // layerArray supplies them all.
    for (const auto& a : arrays)
        shapes.push_back({a["input_size"], a["condition_size"], a["head_size"], a["channels"], a["kernel_size"],
                          a["dilations"], a["activation"], a["gated"], a["head_bias"]});
    json config = {{"layers", arrays}, {"head", nullptr}, {"head_scale", 0.02}};
    // A plain WaveNet gets no "parametric" key at all rather than one holding null.
    if (!parametric.is_null())
        config["parametric"] = parametric;
    return {{"architecture", parametric.is_null() ? "WaveNet" : "CatWaveNet"},
            {"config", config},
            {"weights", testSupport::whiteNoise(NAMCore::wavenet::WaveNet::weightCount(shapes), seed, 0.25f)}};
}

// A model to run, with the name that failure messages and the document's own metadata show.
struct Document
{
    // Points at a string literal, so copies of the struct stay valid.
    const char* name;
    json doc;
};

// One document of each architecture, three of them WaveNets: the standard
// configuration, a gated one and a parametric one.
std::vector<Document> documents()
{
    // These dilations add up to 1023. With kernel size 3 an array looks back 2 * 1023 = 2046
    // samples, and the two arrays of the standard model 4092, so the 9000 frames of the test file
    // are enough to fill its whole history.
    const std::vector<int> standard = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    // The sizes depend on each other. In a two-array WaveNet the second input size is the first
    // array's channels (16, or 6 when gated) and the second's channels are the first's head size
    // (8, or 4). The parametric models take the audio plus one input per parameter: 1 + 2 = 3 for
    // gain and drive, 1 + 1 = 2 for x. The Linear model has 32 taps and a bias, hence 33 weights.
    // Each document has its own seed.
    std::vector<Document> all = {
        {"standard WaveNet",
         waveNetDocument({layerArray(1, 1, 16, 8, 3, standard, false, false),
                          layerArray(16, 1, 8, 1, 3, standard, false, true)},
                         nullptr, 1)},
        {"gated WaveNet",
         waveNetDocument({layerArray(1, 1, 6, 4, 3, {1, 2, 4, 8}, true, false),
                          layerArray(6, 1, 4, 1, 2, {1, 9}, true, true)},
                         nullptr, 2)},
        {"CatWaveNet", waveNetDocument({layerArray(3, 3, 8, 1, 3, {1, 3, 9, 27}, false, true)},
                                       {{"gain", 0}, {"drive", 0}}, 3)},
        {"Linear", {{"architecture", "Linear"},
                    {"config", {{"receptive_field", 32}, {"bias", true}}},
                    {"weights", testSupport::whiteNoise(33, 4, 0.25f)}}},
        {"ConvNet", {{"architecture", "ConvNet"},
                     {"config", {{"channels", 6}, {"batchnorm", false}, {"dilations", {1, 2, 4, 8}},
                                 {"activation", "Tanh"}}},
                     {"weights", testSupport::whiteNoise(
                                     NAMCore::convnet::ConvNet::weightCount(6, {1, 2, 4, 8}, false), 5, 0.25f)}}},
        {"LSTM", {{"architecture", "LSTM"},
                  {"config", {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 8}}},
                  {"weights", testSupport::whiteNoise(NAMCore::lstm::LSTM::weightCount(2, 1, 8), 6, 0.25f)}}},
        {"CatLSTM", {{"architecture", "CatLSTM"},
                     {"config", {{"num_layers", 1}, {"input_size", 2}, {"hidden_size", 5}, {"parametric", {{"x", 0}}}}},
                     {"weights", testSupport::whiteNoise(NAMCore::lstm::LSTM::weightCount(1, 2, 5), 7, 0.25f)}}},
    };
    // Fields common to all documents. The loudness gives the normalised runs a value to work from,
    // and the sample rate is that of the WAV files the tests write. The loop has to take
    // references, or the fields would be added to copies.
    for (auto& d : all)
    {
        d.doc["version"] = "0.5.4";
        d.doc["metadata"] = {{"loudness", -12.0}, {"name", d.name}};
        d.doc["sample_rate"] = 48000;
    }
    return all;
}

// Writes a two-channel 32-bit float WAV file of noise: the runner reads the first channel only.
const char* makeInput = R"(
import sys
import numpy as np
from scipy.io import wavfile
random = np.random.default_rng(7)
x = random.uniform(-0.9, 0.9, (int(sys.argv[2]), 2)).astype(np.float32)
x[:, 1] = 0.0
wavfile.write(sys.argv[1], 48000, x)
)";

// Prints, for each output file, its largest difference from the reference
// relative to the reference's peak, its length and its rate.
const char* oracle = R"(
import json, sys
import numpy as np
from scipy.io import wavfile
sys.path.insert(0, sys.argv[1])
import nam_reference
document = json.load(open(sys.argv[2]))
_, x = wavfile.read(sys.argv[3])
fast, normalise = sys.argv[4] == '1', sys.argv[5] == '1'
expected = nam_reference.run({"document": document, "fastTanh": fast, "normalise": normalise},
                             x[:, 0].astype(np.float64))
peak = max(np.max(np.abs(expected)), 1e-30)
for path in sys.argv[6:]:
    rate, y = wavfile.read(path)
    error = np.max(np.abs(expected - y)) / peak if y.shape == expected.shape else float('inf')
    print(error, y.shape[0], rate, y.dtype, y.ndim)
)";

// Prints the largest difference between the first file and each other one,
// from sample `from` on, and the RMS of the first file's difference from its
// input scaled by `gain` (both channels).
const char* compareOutputs = R"(
import sys
import numpy as np
from scipy.io import wavfile
_, x = wavfile.read(sys.argv[1])
gain, first = float(sys.argv[2]), wavfile.read(sys.argv[3])[1].astype(np.float64)
print(np.sqrt(np.mean((first - gain * x) ** 2)), np.sqrt(np.mean(first ** 2)))
for path in sys.argv[4:]:
    other = wavfile.read(path)[1].astype(np.float64)
    print(np.max(np.abs(other - first)) if other.shape == first.shape else float('inf'))
)";

} // namespace

// Seven documents, two tanh modes and three block sizes make 42 renders. The reference is computed
// once for each document and mode, and the three files of that group are all held against it, so a
// dependence on block size shows as an error in one of them.
TEST(ModelRunner, EveryArchitectureAgreesWithTheNumpyReferenceForAnyBlockSize)
{
    // Checked before anything is rendered, since both scripts below import these modules.
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.io"), "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder("gravelume-model");
    folder.write("make_input.py", makeInput);
    folder.write("oracle.py", oracle);
    // At 48000 Hz this is 0.1875 s, which the runner's report rounds to the 0.188 s expected
    // below.
    const std::size_t frames = 9000;
    const std::string python = testSupport::debianPython;
    // The script's generator has a fixed seed, so the noise is the same on each run. Its second
    // channel is zero: a runner that averaged the channels would feed the model half the signal
    // and miss the reference.
    ASSERT_TRUE(testSupport::runCommand(python + " '" + folder.file("make_input.py") + "' '" + folder.file("in.wav") +
                                        "' " + std::to_string(frames)));

    // None of these divides 9000, so each run ends in a partial block: 140 blocks of 64 leave 40
    // frames, 16 of 557 leave 88, and 2 of 4096 leave 808.
    const char* const blocks[] = {"64", "557", "4096"};
    // The loop keeps the vector returned by documents() alive until it ends, so the bindings may
    // refer into it.
    for (const auto& [name, doc] : documents())
        // Exact tanh as the document says; fast tanh with loudness normalisation as the NAM block runs it.
        for (const bool fast : {false, true})
        {
            SCOPED_TRACE(std::string(name) + (fast ? ", fast tanh, normalised" : ""));
            // The same file name serves each case, so the oracle below has to read it before the
            // next pass overwrites it. The output files are reused in the same way.
            folder.write("model.nam", doc.dump());
            // Collects the output paths in the order of `blocks`, each with a leading space. The
            // oracle prints one line per path in that order, which is how the reading loop matches
            // lines to block sizes.
            std::string outputs;
            for (const char* block : blocks)
            {
                const std::string out = folder.file(std::string("out-") + block + ".wav");
                std::vector<std::string> arguments = {folder.file("model.nam"), folder.file("in.wav"), out,
                                                      "--block", block};
                // The two options go together here, matching the "1 1" handed to the oracle; the
                // reference has to be computed with the same settings as the render.
                if (fast)
                {
                    arguments.push_back("--fast-tanh");
                    arguments.push_back("--normalise");
                }
                const RunnerResult run = runModel(folder, arguments);
                // An assertion, because after a failed run the output could be missing or left
                // from an earlier case. The message looks at the last line only if there is one.
                ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
                ASSERT_FALSE(run.stderrLines.empty());
                // The time taken varies from run to run, so only the fixed text on either side of
                // it is compared.
                EXPECT_EQ(run.stderrLines.back().rfind("rendered 0.188 s of audio in ", 0), 0u)
                    << run.stderrLines.back();
                EXPECT_NE(run.stderrLines.back().find(" x real time)"), std::string::npos);
                outputs += " '" + out + "'";
            }
            // The order follows the script's sys.argv: reference folder, model, input, fast tanh,
            // normalise, then the outputs.
            const auto report = testSupport::runCommand(python + " '" + folder.file("oracle.py") + "' '" +
                                                        referenceFolder + "' '" + folder.file("model.nam") + "' '" +
                                                        folder.file("in.wav") + "' " + (fast ? "1 1" : "0 0") +
                                                        outputs);
            ASSERT_TRUE(report);
            std::istringstream lines(*report);
            for (const char* block : blocks)
            {
                double error = 1.0;
                std::size_t length = 0;
                int rate = 0, dimensions = 0;
                std::string type;
                // If an output has the wrong shape the script prints "inf" as its error. A stream
                // does not read that as a double, so the test stops here with the whole report
                // shown.
                ASSERT_TRUE(lines >> error >> length >> rate >> type >> dimensions) << *report;
                // The error is relative to the reference's peak: with a peak of 0.5, a sample may
                // be off by less than 0.000005.
                EXPECT_LT(error, 1e-5) << "block " << block;
                EXPECT_EQ(length, frames);
                EXPECT_EQ(rate, 48000);
                EXPECT_EQ(type, "float32");
                EXPECT_EQ(dimensions, 1); // mono
            }
        }
}

// Starts from a model, an input and an output path that work together, then spoils one thing per
// case. Since the good set is run first, a refusal can only come from what was changed.
TEST(ModelRunner, BadInputExitsWithStatus2AndOneLineAndWritesNoFile)
{
    testSupport::TempFolder folder("gravelume-model");
    const std::string out = folder.file("out.wav");
    // Two taps and no bias, so exactly two weights.
    const std::string good = folder.write("good.nam", json{{"version", "0.5.0"},
                                                           {"architecture", "Linear"},
                                                           {"config", {{"receptive_field", 2}, {"bias", false}}},
                                                           {"weights", {0.5, 0.25}}}
                                                          .dump());
    // A small valid WAV file: the RIFF header of 4 float samples, written by hand.
    std::string wav = "RIFF";
    // Appends the low `bytes` bytes of v, lowest first, as WAV requires whatever the host's byte
    // order: 48000 is 0xbb80 and becomes 80 bb 00 00.
    const auto word = [&](std::uint32_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            wav += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data chunk's header and 16 of samples, 52 in all.
    word(36 + 16, 4);
    wav += "WAVEfmt ";
    // The format chunk: 16 bytes long, IEEE float, one channel, 48000 frames and 192000 bytes a
    // second, 4 bytes a frame, 32 bits a sample. The comma operator runs from left to right, so
    // the fields land in this order.
    word(16, 4), word(3, 2), word(1, 2), word(48000, 4), word(48000 * 4, 4), word(4, 2), word(32, 2);
    wav += "data";
    word(16, 4);
    wav += std::string(16, '\0');
    const std::string in = folder.write("in.wav", wav);
    // Without bad input the files above run.
    ASSERT_EQ(runModel(folder, {good, in, out}).status, 0);
    // Removes the file of the good run; otherwise the check that no case writes one would find it.
    std::filesystem::remove(out);

    folder.write("text.nam", "not a model");
    folder.write("v4.nam", R"({"version":"0.4.0","architecture":"Linear","config":{},"weights":[]})");
    // Well-formed JSON with 100000 arrays nested in each other. A reader that recursed once per
    // level could run out of stack, and the crash would not give status 2.
    folder.write("deep.nam", "{\"version\":\"0.5.0\",\"config\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    // Readable and of a supported version, but three taps without bias need three weights and it
    // has one.
    folder.write("short.nam", R"({"version":"0.5.0","architecture":"Linear","config":{"receptive_field":3,"bias":false},"weights":[1]})");
    folder.write("text.wav", "not audio at all");
    using Arguments = std::vector<std::string>;
    // Nine faulty command lines come first, then six unusable models, two unusable inputs and an
    // output in a folder that does not exist. The block sizes 0 and 65537 and the half-numeric
    // "12x" must be refused, not clamped or cut to 12.
    const std::vector<Arguments> cases = {
        {},
        {good, in},
        {good, in, out, "extra"},
        {good, in, out, "--bogus"},
        {good, in, out, "--block"},
        {good, in, out, "--block", "0"},
        {good, in, out, "--block", "65537"},
        {good, in, out, "--block", "12x"},
        {good, in, out, "--fast-tanh", "--fast-tanh"},
        {folder.file("missing.nam"), in, out},
        {folder.path.string(), in, out},
        {folder.file("text.nam"), in, out},
        {folder.file("v4.nam"), in, out},
        {folder.file("deep.nam"), in, out},
        {folder.file("short.nam"), in, out},
        {good, folder.file("missing.wav"), out},
        {good, folder.file("text.wav"), out},
        {good, in, folder.file("nofolder/out.wav")},
    };
    for (const Arguments& arguments : cases)
    {
        std::string shown;
        // Shortens paths to their file names for the trace. An argument without a slash stays
        // whole, because npos + 1 wraps to 0.
        for (const auto& argument : arguments)
            shown += argument.substr(argument.find_last_of('/') + 1) + " ";
        SCOPED_TRACE(shown);
        const RunnerResult run = runModel(folder, arguments);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.stderrLines.size(), 1u) << run.stderrLines.back();
        EXPECT_EQ(run.stderrLines[0].rfind("gravelume-model: ", 0), 0u) << run.stderrLines[0];
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The document's own error is named.
    const RunnerResult old = runModel(folder, {folder.file("v4.nam"), in, out});
    ASSERT_EQ(old.stderrLines.size(), 1u);
    EXPECT_NE(old.stderrLines[0].find("Model config is an unsupported version 0.4.0."), std::string::npos)
        << old.stderrLines[0];
}

// A model whose arithmetic overflows to NaN or infinity: the model itself
// writes such samples as 0 and starts over, as it does for the engine, so the
// file holds only finite samples.
TEST(ModelRunner, NonFiniteModelOutputIsNotWritten)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.io"), "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder("gravelume-model");
    // A two-tap filter without bias: each output sample is the sum of two input samples times
    // their weights, which makes the overflow easy to predict.
    const auto linear = [](double first, double second)
    {
        return json{{"version", "0.5.0"},
                    {"architecture", "Linear"},
                    {"config", {{"receptive_field", 2}, {"bias", false}}},
                    {"weights", {first, second}}}
            .dump();
    };
    // A steady 2.0: every product of it with a weight of 3e38 is beyond float's range.
    ASSERT_TRUE(testSupport::runCommand(std::string(testSupport::debianPython) +
                                        " -c 'import sys, numpy as np; from scipy.io import wavfile; "
                                        "wavfile.write(sys.argv[1], 48000, np.full(4800, 2.0, dtype=np.float32))' '" +
                                        folder.file("in.wav") + "'"));

    struct Case
    {
        const char* name;
        std::string model;
    };
    // 3e38 still fits a float, whose largest value is about 3.4e38, so the weights themselves are
    // finite and only the arithmetic overflows. 2.0 * 3e38 = 6e38 becomes infinity; with opposite
    // signs the sum is infinity less infinity, which is NaN.
    const std::vector<Case> cases = {
        {"infinite", linear(3e38, 3e38)},
        {"NaN (infinity less infinity)", linear(3e38, -3e38)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string out = folder.file("out.wav");
        // Both cases write the same path, so a file left by the first could otherwise pass for the
        // output of the second.
        std::filesystem::remove(out);
        folder.write("model.nam", c.model);
        const RunnerResult run = runModel(folder, {folder.file("model.nam"), folder.file("in.wav"), out});
        // Overflow in the model is not an error of the run, so the status stays 0.
        EXPECT_EQ(run.status, 0);

        const auto samples = testSupport::runCommand(std::string(testSupport::debianPython) +
                                                     " -c 'import sys, numpy as np; from scipy.io import wavfile; "
                                                     "y = wavfile.read(sys.argv[1])[1]; "
                                                     "print(y.shape[0], int(np.sum(~np.isfinite(y))))' '" +
                                                     out + "'");
        ASSERT_TRUE(samples) << "no readable output";
        // The count of 4800 shows that bad samples were replaced and not dropped, and the 0 that
        // none of them is NaN or infinite. The newline comes from Python's print.
        EXPECT_EQ(*samples, "4800 0\n");
    }
}

// --help (or -h, wherever it stands) prints the usage with every option on
// standard output and exits with status 0, whatever else the line holds.
TEST(CommandLineTools, HelpPrintsTheUsageWithEveryOptionAndExitsWithStatus0)
{
    testSupport::TempFolder folder("gravelume-help");
    // What one tool's help has to contain. The program is held by reference, which works because
    // harness and runner are constants that outlive the test.
    struct Tool
    {
        const std::string& program;
        const char* usage;
        // Pieces of text looked for anywhere in the usage; besides options they include a
        // positional name and the heading on exit status.
        std::vector<const char*> options;
    };
    const std::vector<Tool> tools = {
        {harness,
         "usage: gravelume-render ",
         {"--state", "--preset", "--in", "--out", "--library", "--rate", "--block", "--out-channels", "--input-map",
          "--tail", "--help", "Exit status"}},
        {runner, "usage: gravelume-model ", {"MODEL", "--fast-tanh", "--normalise", "--block", "--help", "Exit status"}},
    };
    // The third command line puts a missing file and an unknown option before --help, so help has
    // to win over errors that stand earlier on the line.
    for (const Tool& tool : tools)
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"--help"}, {"-h"}, {"--in", "missing.wav", "--bogus", "--help"}})
        {
            SCOPED_TRACE(tool.program + " " + arguments.front());
            // The command is built here because runProgram discards standard output, which is the
            // very thing checked.
            std::string command = "'" + tool.program + "'";
            for (const auto& argument : arguments)
                command += " '" + argument + "'";
            const auto shown = testSupport::runCommand(command + " 2> '" + folder.file("stderr.txt") + "'");
            ASSERT_TRUE(shown) << "status other than 0";
            EXPECT_EQ(shown->rfind(tool.usage, 0), 0u) << *shown;
            for (const char* option : tool.options)
                EXPECT_NE(shown->find(option), std::string::npos) << option;
            std::ifstream errors(folder.file("stderr.txt"));
            for (std::string line; std::getline(errors, line);)
                EXPECT_EQ(line.rfind("JUCE v", 0), 0u) << line; // nothing but a debug build's banner
        }
}

// Plays the same preset and input at three host block sizes and compares the outputs with each
// other, the run at 64 being the baseline. The numpy reference plays no part: what is checked is
// that the model sounds and that the host's block size does not change it.
TEST(NamBlockRendering, HostBlocksOf64And128And557GiveTheSameOutput)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.io"), "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder("gravelume-model");
    // A library holding one NAM model, and a preset playing it at gain 0.7.
    const std::string revision = "018f0000-0000-7000-8000-0000000000a1";
    // Copied out, because the vector returned by documents() is gone at the end of this statement.
    json model = documents().front().doc; // the standard WaveNet
    folder.write("library/amp.nam", model.dump());
    // The revision id ties the files together: it is the key of the model's entry here and the
    // itemRevisionId in the preset. If the two differed, the preset would point to no entry in the
    // library.
    folder.write("library/library.json",
                 json{{"revisions", {{revision, {{"type", "NAMModel"}, {"name", "Test amp"}, {"file", "amp.nam"}}}}}}
                     .dump());
    const std::string slot = "00000000-0000-4000-8000-000000000001";
    const json instance = {{"id", "00000000-0000-4000-8000-000000001001"},
                           {"descriptor", {{"type", "libraryBlock"}, {"value", {{"itemRevisionId", revision}}}}},
                           {"params", {{"gain", {{"type", "double"}, {"value", 0.7}}}}}};
    // The slot id appears twice, as the key under "slots" and as the value in "routing", and both
    // must agree. nlohmann makes an object of a list holding only pairs that start with a string,
    // so the extra braces around the routing entry are what make it an array of one object.
    folder.write("preset.json", json{{"schemaVersion", 4},
                                     {"graph",
                                      {{"slots", {{slot, {{"enabled", true}, {"instance", instance}}}}},
                                       {"routing", {{{"type", "slot"}, {"value", slot}}}}}}}
                                    .dump());
    folder.write("make_input.py", makeInput);
    folder.write("compare.py", compareOutputs);
    const std::string python = testSupport::debianPython;
    ASSERT_TRUE(testSupport::runCommand(python + " '" + folder.file("make_input.py") + "' '" + folder.file("in.wav") +
                                        "' 30000"));

    std::string outputs;
    // None of these divides 30000: 64 and 128 leave 48 frames for the last block, and 557 leaves
    // 479.
    for (const char* block : {"64", "128", "557"})
    {
        const std::string out = folder.file(std::string("out-") + block + ".wav");
        // The comparison subtracts the input from the first output sample by sample, so both need
        // the same length; --tail 0 asks for nothing after the input's end.
        const RunnerResult run =
            runProgram(harness, folder,
                       {"--preset", folder.file("preset.json"), "--library", folder.file("library"), "--in",
                        folder.file("in.wav"), "--out", out, "--block", block, "--tail", "0"});
        ASSERT_EQ(run.status, 0) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        // A status of 0 is not enough: a line starting with ERROR fails the test as well.
        for (const auto& line : run.stderrLines)
            EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
        outputs += " '" + out + "'";
    }
    // The Input block at its defaults scales by 12 dBu against 20 log10(3.6495833) dBu.
    const double inputGain = std::pow(10.0, (12.0 - 20.0 * std::log10(3.6495833)) / 20.0);
    // The gain comes to about 1.091, or 0.755 dB. The script takes the input, this gain and then
    // the outputs, the first of which it compares with the others.
    const auto report = testSupport::runCommand(python + " '" + folder.file("compare.py") + "' '" +
                                                folder.file("in.wav") + "' " + std::to_string(inputGain) + outputs);
    ASSERT_TRUE(report);
    std::istringstream values(*report);
    double fromInput = 0.0, rms = 0.0, to128 = 1.0, to557 = 1.0;
    // The script prints the RMS of the difference from the scaled input and of the output itself,
    // then one largest difference for each further file, four numbers in all.
    ASSERT_TRUE(values >> fromInput >> rms >> to128 >> to557) << *report;
    // The model did play: the output is neither silent nor the input passed on.
    EXPECT_GT(rms, 1e-4);
    // Had the model been bypassed, the output would be the scaled input and this difference close
    // to 0.
    EXPECT_GT(fromInput, 0.1 * rms);
    // The largest single difference is held against the RMS of the whole output, so one deviating
    // sample is enough to fail: at an RMS of 0.1 the limit is 0.0000001.
    EXPECT_LT(to128, 1e-6 * rms) << *report;
    EXPECT_LT(to557, 1e-6 * rms) << *report;
}

} // namespace modelTest

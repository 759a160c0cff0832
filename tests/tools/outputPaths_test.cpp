// An output path that names one of the files a run reads: gravelume-render and
// gravelume-model refuse it before anything is written, however the name gets
// there (the same path, another spelling, a hard or a symbolic link).

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace outputPathsTest
{
namespace
{

const std::string harness = GRAVELUME_BINARY_DIR "/tools/gravelume-render";
const std::string runner = GRAVELUME_BINARY_DIR "/tools/gravelume-model";

struct ToolRun
{
    // Outside the range of exit codes, so a run that did not exit normally matches no expected
    // status.
    int status = -1;
    std::vector<std::string> stderrLines;
};

// Runs a tool under a limit of 120 seconds, so one that hangs while reading and writing the same
// file fails its case and does not block the suite. `errors` has to be a file named stderr.txt if
// it lies in the folder under test, since snapshot() leaves out that name only.
ToolRun runProgram(const std::string& program, const std::string& errors, const std::vector<std::string>& arguments)
{
    std::string command = "timeout -s KILL 120 '" + program + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    command += " > /dev/null 2> '" + errors + "'";
    // A wait status, decoded below. A tool killed at the time limit gives neither 0 nor 2, so it
    // fails both kinds of check.
    const int raw = std::system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            run.stderrLines.push_back(line);
    return run;
}

// A mono 32-bit float WAV file of `frames` samples at 0.25, written by hand.
std::string floatWav(std::uint32_t frames)
{
    std::string wav = "RIFF";
    // Writes the lowest byte first, as WAV requires on any host.
    const auto word = [&](std::uint32_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            wav += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The 36 bytes of header after this field plus 4 per sample: 480 frames give 1956.
    word(36 + 4 * frames, 4);
    wav += "WAVEfmt ";
    word(16, 4), word(3, 2), word(1, 2), word(48000, 4), word(48000 * 4, 4), word(4, 2), word(32, 2);
    wav += "data";
    word(4 * frames, 4);
    // The value is given as the bits of the float so that word() can write it: sign 0 and exponent
    // 125 - 127 = -2 make 2^-2 = 0.25.
    for (std::uint32_t i = 0; i < frames; ++i)
        word(0x3e800000, 4); // 0.25f
    return wav;
}

// Every name below the folder with what it holds (links by their target).
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder)
{
    // A map is sorted by name, so two snapshots compare equal whatever order the folder is listed
    // in.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        const std::string name = entry.path().lexically_relative(folder).string();
        // Each run rewrites this file, so including it would make the snapshots differ without any
        // fault of the tool.
        if (name == "stderr.txt")
            continue;
        // Links have to be tested first, because is_regular_file follows them. A link replaced by
        // a plain copy of its target would then go unnoticed.
        if (entry.is_symlink())
            files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
        {
            // Its size and a hash of its bytes: short to show when they differ.
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // The hash need only be the same within one process, as both snapshots are taken by
            // this test.
            files[name] = std::to_string(bytes.size()) + " bytes, hash " +
                          std::to_string(std::hash<std::string>{}(bytes));
        }
        else
            files[name] = "(folder)";
    }
    return files;
}

} // namespace

// Sets up valid inputs and several names for them, then lets each case differ from a working run
// in its output path alone. The two runs at the end show that the same files are accepted once the
// output has a name of its own.
TEST(OutputPaths, AnOutputNamingAFileTheRunReadsIsRefusedBeforeAnythingIsWritten)
{
    testSupport::TempFolder folder("gravelume-output-paths");
    const std::string in = folder.write("in.wav", floatWav(480));
    const std::string preset =
        folder.write("preset.json", R"({"schemaVersion":4,"graph":{"slots":{},"routing":[]}})");
    const std::string state = folder.write(
        "state.json", R"({"schemaVersion":3,"presetInfo":[null],"signalFlow":{"chains":[]}})");
    const std::string model = folder.write("model.nam", R"({"version":"0.5.0","architecture":"Linear",
        "config":{"receptive_field":2,"bias":false},"weights":[0.5,0.25]})");
    // A hard link shares the file but not the path, so comparing names, even resolved ones, cannot
    // reveal it; the tool has to compare the files themselves.
    std::filesystem::create_hard_link(in, folder.file("in-hard.wav"));
    std::filesystem::create_hard_link(model, folder.file("model-hard.nam"));
    std::filesystem::create_symlink(preset, folder.file("preset-link.json"));
    // This link holds a bare name, resolved from the link's own folder, while the one above holds
    // the preset's path as written.
    std::filesystem::create_symlink("in.wav", folder.file("in-link.wav"));
    // The folder has to exist, or the system could not resolve "sub/.." in the path below.
    std::filesystem::create_directory(folder.file("sub"));
    const std::string roundabout = folder.file("sub/../in.wav");

    struct Case
    {
        const char* name;
        // Refers to one of the two constants above, which outlive the cases.
        const std::string& program;
        std::vector<std::string> arguments;
        const char* expected; // part of the one line
    };
    const std::vector<Case> cases = {
        {"render onto its input", harness, {"--preset", preset, "--in", in, "--out", in}, "is the input"},
        {"render onto its input by another path", harness, {"--preset", preset, "--in", in, "--out", roundabout},
         "is the input"},
        {"render onto a hard link to its input", harness,
         {"--preset", preset, "--in", in, "--out", folder.file("in-hard.wav")}, "is the input"},
        {"render onto a symbolic link to its input", harness,
         {"--preset", preset, "--in", in, "--out", folder.file("in-link.wav")}, "is the input"},
        {"render onto its preset", harness, {"--preset", preset, "--in", in, "--out", preset}, "is the preset"},
        {"render onto a link to its preset", harness,
         {"--preset", preset, "--in", in, "--out", folder.file("preset-link.json")}, "is the preset"},
        {"render onto its state", harness, {"--state", state, "--in", in, "--out", state}, "is the state"},
        {"model onto its model", runner, {model, in, model}, "is the model"},
        {"model onto a hard link to its model", runner, {model, in, folder.file("model-hard.nam")}, "is the model"},
        {"model onto its input", runner, {model, in, in}, "is the input"},
        {"model onto a symbolic link to its input", runner, {model, in, folder.file("in-link.wav")},
         "is the input"},
    };
    // Taken once, after the last link is made. No case may change anything, so the same snapshot
    // serves them all.
    const auto before = snapshot(folder.path);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ToolRun run = runProgram(c.program, folder.file("stderr.txt"), c.arguments);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.stderrLines.size(), 1u) << (run.stderrLines.empty() ? "" : run.stderrLines.back());
        // Both tools must give their own name before the same wording.
        const std::string tool = c.program == harness ? "gravelume-render: " : "gravelume-model: ";
        EXPECT_EQ(run.stderrLines[0].rfind(tool + "cannot write ", 0), 0u) << run.stderrLines[0];
        // The reason has to name the role of the file that was hit, not just refuse the path.
        EXPECT_NE(run.stderrLines[0].find(c.expected), std::string::npos) << run.stderrLines[0];
        // Comparing the whole folder catches an emptied input, a replaced link and a leftover
        // temporary file alike.
        EXPECT_EQ(snapshot(folder.path), before);
    }

    // Another name in the same folder is written as before.
    EXPECT_EQ(runProgram(harness, folder.file("stderr.txt"),
                         {"--preset", preset, "--in", in, "--out", folder.file("out.wav")})
                  .status,
              0);
    EXPECT_EQ(runProgram(runner, folder.file("stderr.txt"), {model, in, folder.file("model-out.wav")}).status, 0);
}

} // namespace outputPathsTest

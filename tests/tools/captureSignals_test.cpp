// The capture test signals in resources/audio against their design script
// (tools/design_capture_signals.py): the committed files are what the script
// makes, within a tolerance (numpy may differ in the last bits between
// processors), and have the format and levels the capture workflow needs.

#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace captureSignalsTest
{
namespace
{

const std::string source = GRAVELUME_SOURCE_DIR;

// Reads both files of each pair with Python's wave module and numpy; prints
// one line per file: name, rate, channels, bits, length in samples, peak in
// dBFS and the largest difference to the regenerated file in 24-bit steps.
const char* oracle = R"(
import sys, wave
import numpy as np

def read(path):
    with wave.open(path, "rb") as w:
        raw = np.frombuffer(w.readframes(w.getnframes()), dtype=np.uint8).reshape(-1, 3)
        assert w.getsampwidth() == 3
        # Little-endian, the top byte signed.
        ints = raw[:, 0].astype(np.int32) | (raw[:, 1].astype(np.int32) << 8) | (
            raw[:, 2].view(np.int8).astype(np.int32) << 16)
        return w.getframerate(), w.getnchannels(), 8 * w.getsampwidth(), ints

committed, regenerated = sys.argv[1], sys.argv[2]
for name in ("captureCheck_v0.wav", "captureInput_v0_4.wav"):
    rate, channels, bits, a = read(committed + "/" + name)
    _, _, _, b = read(regenerated + "/" + name)
    difference = int(np.max(np.abs(a - b))) if len(a) == len(b) else -1
    peak = 20 * np.log10(np.max(np.abs(a)) / 2.0 ** 23)
    print(name, rate, channels, bits, len(a), "%.3f" % peak, difference)
)";

} // namespace

TEST(CaptureSignals, TheCommittedFilesAreWhatTheDesignScriptMakesAndSuitTheCapture)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"),
                 "Debian's python3 with numpy and scipy");
    testSupport::TempFolder folder("gravelume-capture-signals");
    // The script checks its own design as it runs (side lobes of the check
    // signal, the latency found through a loopback and a band-limited,
    // clipping device) and fails otherwise.
    ASSERT_TRUE(testSupport::runCommand(std::string(testSupport::debianPython) + " '" + source +
                                        "/tools/design_capture_signals.py' --output-dir '" +
                                        folder.path.string() + "' 2>/dev/null"));
    const std::string script = folder.write("oracle.py", oracle);
    const auto result =
        testSupport::runCommand(std::string(testSupport::debianPython) + " '" + script + "' '" + source +
                                "/resources/audio' '" + folder.path.string() + "'");
    ASSERT_TRUE(result);

    std::istringstream lines(*result);
    struct Expected
    {
        std::string name;
        std::size_t minLength, maxLength;
    };
    // The check: short; the acquisition: a couple of minutes.
    for (const Expected& expected : {Expected{"captureCheck_v0.wav", 72000, 72000},
                                     Expected{"captureInput_v0_4.wav", 100 * 48000, 240 * 48000}})
    {
        std::string name;
        int rate = 0, channels = 0, bits = 0, difference = 0;
        std::size_t length = 0;
        double peakDb = 0;
        ASSERT_TRUE(lines >> name >> rate >> channels >> bits >> length >> peakDb >> difference) << *result;
        EXPECT_EQ(name, expected.name);
        EXPECT_EQ(rate, 48000) << name;
        EXPECT_EQ(channels, 1) << name;
        EXPECT_EQ(bits, 24) << name;
        EXPECT_GE(length, expected.minLength) << name;
        EXPECT_LE(length, expected.maxLength) << name;
        EXPECT_NEAR(peakDb, -1.0, 0.01) << name << ": the peak stays below full scale";
        EXPECT_GE(difference, 0) << name << ": same length as regenerated";
        EXPECT_LE(difference, 2) << name << ": at most 2 steps of 24 bits from the regenerated samples";
    }
}

} // namespace captureSignalsTest

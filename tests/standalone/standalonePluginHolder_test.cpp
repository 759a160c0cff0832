#include "standalone/fakeAudioDevice.h"
#include "standalone/recordingProcessor.h"

#include "standalone/host/standalonePluginHolder.h"
#include "support/allocationCounting.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace standalonePluginHolder_test
{
using standaloneTest::FakeDevice;
using standaloneTest::RecordingProcessor;

// A device manager that knows only the fake devices, a processor and settings
// in a folder of the test's own.
class StandaloneHolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        standaloneTest::fakeReportedBufferSize = 256;
        standaloneTest::useOnlyFakeDevices(deviceManager);
    }

    std::unique_ptr<juce::PropertiesFile> openSettings()
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 0;
        return std::make_unique<juce::PropertiesFile>(juce::File(folder.file("settings.xml")), options);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    testSupport::TempFolder folder;
    juce::AudioDeviceManager deviceManager;
    RecordingProcessor processor;
};

// The processor works in buffers of the holder's own, never in the device's
// outputs: the player first copies the dry input into the buffers it works
// in, and a server that reads a late client's outputs would hear that copy
// (a muted input leaking). The device's outputs get each finished piece.
TEST_F(StandaloneHolder, ADeviceBlockReachesTheProcessorInPiecesOfTheBufferSizeAndOnlyFinishedPiecesReachTheDevice)
{
    auto settings = openSettings();
    settings->setValue("audioSetup", standaloneTest::fakeSetup(standaloneTest::fakeDeviceName));
    StandalonePluginHolder holder(processor, deviceManager, settings.get());
    FakeDevice* device = standaloneTest::currentFakeDevice(deviceManager);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());

    struct Case
    {
        int samples;
        std::vector<int> pieces;
    };
    for (const Case& c : std::vector<Case>{{1000, {256, 256, 256, 232}}, {256, {256}}, {100, {100}}})
    {
        SCOPED_TRACE(c.samples);
        processor.takePieces();
        const FakeDevice::Block block = device->callBack(c.samples, 2, 2);
        const auto pieces = processor.takePieces();
        ASSERT_EQ(pieces.size(), c.pieces.size());
        int offset = 0;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            EXPECT_EQ(pieces[i].samples, c.pieces[i]);
            const float* deviceOutput = block.outputData[0].data();
            EXPECT_FALSE(pieces[i].output >= deviceOutput && pieces[i].output < deviceOutput + c.samples)
                << "piece " << i << " was processed in the device's output buffer";
            EXPECT_EQ(pieces[i].firstInput, float(offset));
            offset += pieces[i].samples;
        }
        // This processor leaves the player's copy of the input as its output.
        for (int k = 0; k < c.samples; ++k)
            ASSERT_EQ(block.outputData[0][static_cast<size_t>(k)], float(k)) << "sample " << k;
        EXPECT_EQ(block.allocations, 0u) << "the audio path allocates nothing";
    }
}

// A device that reports no buffer size gives the enforcer no piece length: the
// block passes whole instead of the audio thread looping for ever.
TEST_F(StandaloneHolder, ADeviceThatReportsABufferSizeOfZeroGetsItsBlockPassedWhole)
{
    standaloneTest::fakeReportedBufferSize = 0;
    auto settings = openSettings();
    settings->setValue("audioSetup", standaloneTest::fakeSetup(standaloneTest::fakeDeviceName));
    StandalonePluginHolder holder(processor, deviceManager, settings.get());
    FakeDevice* device = standaloneTest::currentFakeDevice(deviceManager);
    ASSERT_NE(device, nullptr);
    device->callBack(1000, 2, 2); // ends the program if the callback hangs

    // The enforcer alone, with the pieces it hands on.
    struct Inner final : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int samples,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            pieces.push_back(samples);
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        std::vector<int> pieces;
    } inner;
    StandalonePluginHolder::CallbackMaxSizeEnforcer enforcer(inner);
    std::vector<float> data(1000);
    const float* in[] = {data.data()};
    float* out[] = {data.data()};
    // Before any start (maximum 0), and after a start that reported 0.
    enforcer.audioDeviceIOCallbackWithContext(in, 1, out, 1, 1000, {});
    enforcer.audioDeviceAboutToStart(device);
    enforcer.audioDeviceIOCallbackWithContext(in, 1, out, 1, 1000, {});
    EXPECT_EQ(inner.pieces, (std::vector<int>{1000, 1000}));
}

// A device that changes its channel set without restarting: the pieces carry
// only the channels both the start and the call have (AddressSanitizer
// stops a read past the call's arrays), and device outputs the processor did
// not get are cleared rather than left as the device filled them.
TEST_F(StandaloneHolder, ACallWithOtherChannelCountsThanAtStartStaysInsideTheDevicesArrays)
{
    auto settings = openSettings();
    settings->setValue("audioSetup", standaloneTest::fakeSetup(standaloneTest::fakeDeviceName));
    StandalonePluginHolder holder(processor, deviceManager, settings.get());
    FakeDevice* device = standaloneTest::currentFakeDevice(deviceManager);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(deviceManager.getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);

    struct Case
    {
        int inputs, outputs;
    };
    for (const Case& c : std::vector<Case>{{1, 1}, {0, 0}, {1, 3}, {3, 4}})
    {
        SCOPED_TRACE(std::to_string(c.inputs) + " in, " + std::to_string(c.outputs) + " out");
        processor.takePieces();
        const FakeDevice::Block block = device->callBack(600, c.inputs, c.outputs);
        EXPECT_EQ(processor.takePieces().size(), 3u);
        for (int channel = 2; channel < c.outputs; ++channel)
            for (float sample : block.outputData[static_cast<size_t>(channel)])
                ASSERT_EQ(sample, 0.0f) << "output " << channel << " is cleared";
    }
}

TEST_F(StandaloneHolder, WithoutASavedSetupOrWhenItsDeviceFailsNoDeviceOpensAndNoneIsChosenInstead)
{
    struct Case
    {
        const char* label;
        std::optional<juce::String> audioSetup;
    };
    for (const Case& c : std::vector<Case>{{"no key", std::nullopt},
                                           {"empty", juce::String()},
                                           {"no XML", juce::String("DEVICESETUP")},
                                           {"a device that fails", standaloneTest::fakeSetup(
                                                                        standaloneTest::brokenDeviceName)}})
    {
        SCOPED_TRACE(c.label);
        auto settings = openSettings();
        settings->clear();
        if (c.audioSetup.has_value())
            settings->setValue("audioSetup", *c.audioSetup);
        {
            StandalonePluginHolder holder(processor, deviceManager, settings.get());
            EXPECT_EQ(deviceManager.getCurrentAudioDevice(), nullptr)
                << "the fake type's default device would have opened";
        }
        deviceManager.closeAudioDevice();
    }
}

TEST_F(StandaloneHolder, TheStateIsRestoredBeforeTheProcessorIsAttachedAndBadStatesAreNotRestored)
{
    juce::MemoryBlock good("restored bytes", 14);
    struct Case
    {
        const char* label;
        std::optional<juce::String> filterState;
        std::vector<std::string> events;
    };
    for (const Case& c : std::vector<Case>{{"missing", std::nullopt, {"prepare"}},
                                           {"garbage", juce::String("#not base-64 at all"), {"prepare"}},
                                           {"zero bytes", juce::MemoryBlock().toBase64Encoding(), {"prepare"}},
                                           {"present", good.toBase64Encoding(), {"restore", "prepare"}}})
    {
        SCOPED_TRACE(c.label);
        processor.events.clear();
        processor.restored.clear();
        auto settings = openSettings();
        settings->clear();
        settings->setValue("audioSetup", standaloneTest::fakeSetup(standaloneTest::fakeDeviceName));
        if (c.filterState.has_value())
            settings->setValue("filterState", *c.filterState);
        {
            StandalonePluginHolder holder(processor, deviceManager, settings.get());
            EXPECT_EQ(processor.events, c.events);
            if (c.events.front() == "restore")
            {
                EXPECT_EQ(processor.restored, "restored bytes");
            }
        }
        deviceManager.closeAudioDevice();
    }
}

// What the next start finds: the processor's state and the device setup, and
// the player no longer calls the processor once the holder has gone.
TEST_F(StandaloneHolder, TheDestructorStoresTheStateAndTheSetupAndDetachesTheProcessor)
{
    auto settings = openSettings();
    settings->setValue("audioSetup", standaloneTest::fakeSetup(standaloneTest::fakeDeviceName));
    {
        StandalonePluginHolder holder(processor, deviceManager, settings.get());
        ASSERT_NE(deviceManager.getCurrentAudioDevice(), nullptr);
    }
    juce::MemoryBlock stored;
    ASSERT_TRUE(stored.fromBase64Encoding(settings->getValue("filterState")));
    EXPECT_EQ(stored.toString(), "saved state");
    const auto setup = settings->getXmlValue("audioSetup");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getStringAttribute("audioOutputDeviceName"), standaloneTest::fakeDeviceName);

    // The device still runs without the holder's callback: nothing reaches the processor.
    processor.takePieces();
    standaloneTest::currentFakeDevice(deviceManager)->callBack(256, 2, 2);
    EXPECT_TRUE(processor.takePieces().empty());

    // A device manager that never had a setup: "audioSetup" is stored empty.
    juce::AudioDeviceManager unused;
    standaloneTest::useOnlyFakeDevices(unused);
    auto fresh = openSettings();
    fresh->clear();
    {
        StandalonePluginHolder holder(processor, unused, fresh.get());
    }
    EXPECT_TRUE(fresh->containsKey("audioSetup"));
    EXPECT_EQ(fresh->getValue("audioSetup"), "");
}

// Without settings nothing is read or written.
TEST_F(StandaloneHolder, WithoutSettingsTheHolderNeitherLoadsNorSaves)
{
    processor.events.clear();
    {
        StandalonePluginHolder holder(processor, deviceManager, nullptr);
        EXPECT_EQ(deviceManager.getCurrentAudioDevice(), nullptr);
    }
    EXPECT_TRUE(processor.events.empty());
}

} // namespace standalonePluginHolder_test

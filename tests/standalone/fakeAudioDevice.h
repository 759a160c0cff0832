#pragma once

// A device type of the tests' own for an AudioDeviceManager: its device calls
// back on a thread of its own, one block at a time as the test asks, with the
// sizes and channel counts the test chooses. The channel pointer arrays of a
// block are exactly as long as its channel counts, so that AddressSanitizer
// sees a read past them. Each block's callback counts its allocations.
//
// Devices: "Fake Device" (4 inputs, 4 outputs) and "Broken Device", which
// never opens.

#include "support/allocationCounting.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace standaloneTest
{

inline constexpr const char* fakeTypeName = "Fake";
inline constexpr const char* fakeDeviceName = "Fake Device";
inline constexpr const char* brokenDeviceName = "Broken Device";

// What the next device reports as its buffer size; 0 stands for a device
// that reports none.
inline std::atomic<int> fakeReportedBufferSize{256};

class FakeDevice final : public juce::AudioIODevice
{
public:
    FakeDevice() : juce::AudioIODevice(fakeDeviceName, fakeTypeName) {}
    ~FakeDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"out 1", "out 2", "out 3", "out 4"}; }
    juce::StringArray getInputChannelNames() override { return {"in 1", "in 2", "in 3", "in 4"}; }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {256}; }
    int getDefaultBufferSize() override { return 256; }

    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int) override
    {
        activeInputs = inputs;
        activeOutputs = outputs;
        reportedBufferSize = fakeReportedBufferSize.load();
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        stop();
        if (newCallback == nullptr)
            return;
        newCallback->audioDeviceAboutToStart(this);
        {
            std::lock_guard lock(mutex);
            callback = newCallback;
            running = true;
        }
        thread = std::thread([this] { run(); });
    }
    void stop() override
    {
        juce::AudioIODeviceCallback* stopped = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!running)
                return;
            running = false;
            stopped = callback;
            callback = nullptr;
        }
        wake.notify_all();
        thread.join();
        stopped->audioDeviceStopped();
    }
    bool isPlaying() override { return running; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return reportedBufferSize; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    struct Block
    {
        int samples = 0, inputs = 0, outputs = 0;
        // Input channel c holds c * 100000 + the sample's index; outputs hold 1.
        std::vector<std::vector<float>> inputData, outputData;
        std::size_t allocations = 0;
    };

    // Has the device thread call back once with this block; waits at most
    // five seconds. An audio thread that does not return within them is a
    // hang: the program ends there, since the thread cannot be taken back.
    Block callBack(int samples, int inputs, int outputs)
    {
        Block block;
        block.samples = samples;
        block.inputs = inputs;
        block.outputs = outputs;
        for (int c = 0; c < inputs; ++c)
        {
            block.inputData.emplace_back(static_cast<size_t>(samples));
            for (int i = 0; i < samples; ++i)
                block.inputData.back()[static_cast<size_t>(i)] = float(c * 100000 + i);
        }
        for (int c = 0; c < outputs; ++c)
            block.outputData.emplace_back(static_cast<size_t>(samples), 1.0f);
        std::unique_lock lock(mutex);
        pending = &block;
        wake.notify_all();
        if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return pending == nullptr; }))
        {
            std::fprintf(stderr, "The audio callback did not return within 5 s: the audio thread hangs\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
        return block;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex);
        while (true)
        {
            wake.wait(lock, [&] { return !running || pending != nullptr; });
            if (!running)
                return;
            Block& block = *pending;
            // Exactly as long as the counts: a read past them is seen.
            std::vector<const float*> in;
            std::vector<float*> out;
            in.reserve(static_cast<size_t>(block.inputs));
            out.reserve(static_cast<size_t>(block.outputs));
            for (auto& channel : block.inputData)
                in.push_back(channel.data());
            for (auto& channel : block.outputData)
                out.push_back(channel.data());
            auto* exactIn = new const float*[static_cast<size_t>(std::max(block.inputs, 1))];
            auto* exactOut = new float*[static_cast<size_t>(std::max(block.outputs, 1))];
            std::copy(in.begin(), in.end(), exactIn);
            std::copy(out.begin(), out.end(), exactOut);
            juce::AudioIODeviceCallback* target = callback;
            // Unlocked while it runs, so that a waiting test can give up on it.
            lock.unlock();
            {
                testSupport::AllocationCounter counter;
                target->audioDeviceIOCallbackWithContext(exactIn, block.inputs, exactOut, block.outputs,
                                                         block.samples, {});
                block.allocations = counter.count();
            }
            lock.lock();
            delete[] exactIn;
            delete[] exactOut;
            pending = nullptr;
            done.notify_all();
        }
    }

    juce::BigInteger activeInputs, activeOutputs;
    int reportedBufferSize = 256;
    bool opened = false;

    std::mutex mutex;
    std::condition_variable wake, done;
    juce::AudioIODeviceCallback* callback = nullptr; // guarded by mutex
    bool running = false;                           // guarded by mutex
    Block* pending = nullptr;                       // guarded by mutex
    std::thread thread;
};

class FakeDeviceType final : public juce::AudioIODeviceType
{
public:
    FakeDeviceType() : juce::AudioIODeviceType(fakeTypeName) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return {fakeDeviceName, brokenDeviceName}; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames(asInput).indexOf(device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override
    {
        if (outputName == fakeDeviceName || inputName == fakeDeviceName)
            return new FakeDevice();
        return nullptr; // the broken device never opens
    }
};

// A device manager that knows only the fake type (no ALSA or JACK scan).
inline void useOnlyFakeDevices(juce::AudioDeviceManager& manager)
{
    manager.addAudioDeviceType(std::make_unique<FakeDeviceType>());
}

// The "audioSetup" text that names a device of the fake type with 2 inputs and outputs.
inline juce::String fakeSetup(const juce::String& device, int bufferSize = 256)
{
    return "<DEVICESETUP deviceType=\"Fake\" audioOutputDeviceName=\"" + device + "\" audioInputDeviceName=\"" +
           device + "\" audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"" + juce::String(bufferSize) +
           "\" audioDeviceInChans=\"11\" audioDeviceOutChans=\"11\"/>";
}

inline FakeDevice* currentFakeDevice(juce::AudioDeviceManager& manager)
{
    return dynamic_cast<FakeDevice*>(manager.getCurrentAudioDevice());
}

} // namespace standaloneTest

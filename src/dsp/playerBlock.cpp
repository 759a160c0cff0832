#include "dsp/playerBlock.h"

#include "core/logging.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

namespace
{
juce::File toFile(const std::string& path)
{
    // Relative paths are taken from the working directory, as the C library would.
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

std::unique_ptr<juce::AudioFormatReader> openWav(const std::string& path)
{
    if (path.empty())
        return nullptr;
    const auto file = toFile(path);
    if (!file.existsAsFile())
        return nullptr;
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return nullptr;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    // Bounds on what a header may claim: JUCE's WAV reader cannot make
    // progress on frames wider than its fixed read buffer (it would spin).
    constexpr unsigned int maxChannels = 64;
    if (reader != nullptr &&
        (reader->numChannels < 1 || reader->numChannels > maxChannels || reader->lengthInSamples < 0 ||
         (reader->bitsPerSample != 8 && reader->bitsPerSample != 16 && reader->bitsPerSample != 24 &&
          reader->bitsPerSample != 32)))
        return nullptr;
    // A truncated file, or a header that claims more data than there is, must
    // not play minutes of silence past the real end: the file's size bounds
    // the number of frames it can hold.
    if (reader != nullptr)
    {
        const auto bytesPerFrame =
            static_cast<juce::int64>(reader->numChannels * (reader->bitsPerSample / 8));
        reader->lengthInSamples = std::min(reader->lengthInSamples, file.getSize() / bytesPerFrame);
    }
    return reader;
}
} // namespace

class PlayerBlock::Client : public juce::TimeSliceClient
{
public:
    explicit Client(PlayerBlock& player) : owner(player) {}

    int useTimeSlice() override
    {
        owner.fill(true);
        return 100;
    }

private:
    PlayerBlock& owner;
};

PlayerBlock::PlayerBlock()
    : client(std::make_unique<Client>(*this)),
      thread(std::make_unique<juce::TimeSliceThread>("Audio Player Thread"))
{
    thread->startThread();
}

PlayerBlock::~PlayerBlock()
{
    stop();
    thread->stopThread(2000);
}

void PlayerBlock::loadFile(const std::string& filePath)
{
    stop();
    path = filePath;
    // The reading thread starts at once; a loop flag left over from the
    // previous file must not make it wrap before the caller has chosen.
    loop = false;
    underrun = false;
    finished = false;
    ring.reset(); // nothing of the previous file may play, whatever happens next

    auto newReader = openWav(path);
    if (newReader == nullptr)
    {
        readFailed = true;
        LOG_WARNING("Player cannot open " << path << ": not a readable WAV file");
        return;
    }

    reader = std::move(newReader);
    readFailed = false;
    position.store(0, std::memory_order_relaxed);
    filePosition = 0;
    length.store(static_cast<std::uint64_t>(reader->lengthInSamples), std::memory_order_relaxed);
    // The first read stops at the file's end; the thread continues at the
    // start once the caller asks for a loop.
    fill(false);
    thread->addTimeSliceClient(client.get());
}

void PlayerBlock::stop()
{
    playing = false;
    thread->removeTimeSliceClient(client.get()); // waits for a read in progress
    reader.reset();
    position.store(0, std::memory_order_relaxed);
    filePosition = 0;
    length.store(0, std::memory_order_relaxed);
}

void PlayerBlock::fill(bool wrap)
{
    if (reader == nullptr || readFailed)
        return;
    const std::uint64_t fileLength = length.load(std::memory_order_relaxed);
    for (;;)
    {
        if (wrap && loop.load(std::memory_order_relaxed) && filePosition >= fileLength)
            filePosition = 0;

        const auto region = ring.writeRegion();
        const auto n = std::min<std::uint64_t>(region.size(), fileLength - filePosition);
        if (n == 0)
            return;

        float* const destination[] = {region.data()};
        if (!reader->read(destination, 1, static_cast<juce::int64>(filePosition), static_cast<int>(n)))
        {
            readFailed = true;
            return;
        }
        // Float files may hold NaN or infinite samples; they would poison
        // every block after the player.
        for (auto& sample : region.first(static_cast<std::size_t>(n)))
            if (!std::isfinite(sample))
                sample = 0.0f;
        ring.commitWrite(n);
        filePosition += n;
    }
}

void PlayerBlock::process(const float* const*, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    float* out = outputs[0];
    const std::uint64_t n = info.numSamples;
    if (!playing)
    {
        std::fill_n(out, n, 0.0f);
        return;
    }

    const std::uint64_t fileLength = length.load(std::memory_order_relaxed);
    const std::uint64_t available = ring.available();
    if (available < n)
    {
        ring.read(out, available);
        std::fill_n(out + available, n - available, 0.0f);
        if (loop.load(std::memory_order_relaxed))
        {
            underrun = true;
        }
        else
        {
            const std::uint64_t played = position.load(std::memory_order_relaxed) + available;
            position.store(played, std::memory_order_relaxed);
            // Only a file that was read whole has finished; a failed read
            // reports itself as readFailed and underrun, never as finished.
            if (played >= fileLength && !readFailed)
                finished = true;
            else
                underrun = true;
        }
        playing = false;
        return;
    }

    ring.read(out, n);
    std::uint64_t played = position.load(std::memory_order_relaxed) + n;
    if (loop.load(std::memory_order_relaxed) && fileLength > 0 && played > fileLength)
        played = (played - 1) % fileLength + 1; // stays within 1 ... length, as repeated subtraction would
    position.store(played, std::memory_order_relaxed);
}

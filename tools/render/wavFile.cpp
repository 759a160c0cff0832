/*
 * Reads WAV files into one float vector per channel and writes such vectors back as 32-bit float
 * WAV. The reader walks the chunks up to the data chunk, collecting the sample format on the way,
 * then decodes the interleaved samples block by block. The writer builds the whole header in
 * memory first, since every size in it follows from the channel and frame counts, then interleaves
 * the samples in blocks of the same length. Both hold the entire audio in memory, bounded by
 * maxSamplesInMemory.
 */
#include "wavFile.h"

#include "harnessFiles.h"
#include "renderOptions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace render
{

namespace
{

// No real file has more chunks before its data; a file of thousands of tiny
// chunks is not worth a read each.
constexpr int maxChunksBeforeData = 1000;
constexpr std::size_t framesPerRead = 8192;

std::uint16_t u16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would not fit
// after moving up 24 bits.
std::uint32_t u32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint64_t u64(const unsigned char* p)
{
    return std::uint64_t{u32(p)} | (std::uint64_t{u32(p + 4)} << 32);
}

bool isId(const unsigned char* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

enum class Encoding
{
    integer,
    floatingPoint,
};

// The sample layout that decode and the frame arithmetic rely on. readWavFile lets through only
// whole-byte sample sizes and at least one channel, so bytesPerFrame is exact and never zero:
// 16-bit stereo gives 2 * 2 = 4.
struct Format
{
    Encoding encoding = Encoding::integer;
    int channels = 0;
    std::uint32_t sampleRate = 0;
    int bits = 0;

    std::size_t bytesPerFrame() const
    {
        return static_cast<std::size_t>(channels) * static_cast<std::size_t>(bits / 8);
    }
};

// The tail every WAVE_FORMAT_EXTENSIBLE sub-format GUID shares after its
// two-byte format tag.
constexpr unsigned char guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Turns one little-endian sample into a float. Integers are divided by half their range, so the
// lowest value gives -1.0; 32-bit floats keep their bits, even outside -1 to 1.
float decode(const unsigned char* p, const Format& format)
{
    if (format.encoding == Encoding::floatingPoint)
    {
        if (format.bits == 32)
        {
            const std::uint32_t raw = u32(p);
            float value;
            std::memcpy(&value, &raw, sizeof value);
            return value;
        }
        const std::uint64_t raw = u64(p);
        double value;
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value))
            return static_cast<float>(value); // NaN and infinities stay what they are
        // A double beyond float's range has no defined conversion, so it is limited first.
        // Infinities have to leave before this, or they would become the largest finite float.
        constexpr double largest = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(value, -largest, largest));
    }
    switch (format.bits)
    {
    case 8:
        // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives 127 /
        // 128.
        return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
        return static_cast<std::int16_t>(u16(p)) / 32768.0f;
    case 24:
    {
        // The three bytes move to the top of the word so that the shift back down copies the sign:
        // 0xFFFFFF becomes 0xFFFFFF00, which is -256, and then -1.
        const std::uint32_t raw = p[0] | (p[1] << 8) | (p[2] << 16);
        const auto value = static_cast<std::int32_t>(raw << 8) >> 8; // sign-extended
        return static_cast<float>(value / 8388608.0);
    }
    default:
        // Divided as double and rounded once to float, so the very highest values come out as
        // exactly 1.0.
        return static_cast<float>(static_cast<std::int32_t>(u32(p)) / 2147483648.0);
    }
}

} // namespace

AudioData readWavFile(const std::string& path)
{
    const InputFile file(path);
    // Always throws, so the code after a failed check can count on the condition it tested.
    const auto fail = [&](const std::string& why) { throw BadInput("cannot read " + path + ": " + why); };
    const std::uint64_t size = file.size();

    unsigned char header[12];
    if (size < sizeof header)
        fail("not a WAV file");
    file.readAt(0, header, sizeof header);
    const bool rf64 = isId(header, "RF64");
    if (!(rf64 || isId(header, "RIFF")) || !isId(header + 8, "WAVE"))
        fail("not a WAV file");

    // The chunks in order, up to the data chunk. The RIFF size is not
    // trusted (writers leave it wrong); the file's own size is.
    std::optional<Format> format;
    std::optional<std::uint64_t> rf64DataSize;
    std::uint64_t dataStart = 0;
    std::uint64_t dataSize = 0;
    bool haveData = false;
    std::uint64_t position = sizeof header;
    for (int chunk = 0; !haveData; ++chunk)
    {
        if (position + 8 > size)
            fail(format ? "no data chunk" : "no fmt chunk");
        if (chunk == maxChunksBeforeData)
            fail("more than " + std::to_string(maxChunksBeforeData) + " chunks before the data chunk");
        unsigned char chunkHeader[8];
        file.readAt(position, chunkHeader, sizeof chunkHeader);
        // A 32-bit length added to a 64-bit position cannot wrap in the sums below.
        const std::uint64_t length = u32(chunkHeader + 4);
        const std::uint64_t body = position + 8;

        if (rf64 && chunk == 0 && !isId(chunkHeader, "ds64"))
            fail("RF64 file without a ds64 chunk");
        if (isId(chunkHeader, "ds64"))
        {
            unsigned char ds64[28];
            if (length < sizeof ds64 || body + sizeof ds64 > size)
                fail("ds64 chunk cut short");
            file.readAt(body, ds64, sizeof ds64);
            // The data size is the second 64-bit field, after the RIFF size. It is used only when
            // the file's id is RF64.
            rf64DataSize = u64(ds64 + 8);
        }
        else if (isId(chunkHeader, "fmt "))
        {
            // Zeroed because a fmt chunk may be shorter than 40 bytes; 16 are enough for the basic
            // fields, and anything past 40 is skipped.
            unsigned char fmt[40] = {};
            if (length < 16 || body + std::min<std::uint64_t>(length, sizeof fmt) > size)
                fail("fmt chunk cut short");
            file.readAt(body, fmt, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof fmt)));
            std::uint16_t tag = u16(fmt);
            if (tag == 0xFFFE)
            {
                // The sub-format GUID starts at byte 24: two bytes of format tag, then the 14
                // compared here. The tag inside then goes through the same tests as a plain one.
                if (length < 40 || std::memcmp(fmt + 26, guidTail, sizeof guidTail) != 0)
                    fail("unsupported WAVE_FORMAT_EXTENSIBLE sub-format");
                tag = u16(fmt + 24);
            }
            Format read;
            read.channels = u16(fmt + 2);
            read.sampleRate = u32(fmt + 4);
            read.bits = u16(fmt + 14);
            if (tag == 1)
            {
                read.encoding = Encoding::integer;
                if (read.bits != 8 && read.bits != 16 && read.bits != 24 && read.bits != 32)
                    fail(std::to_string(read.bits) +
                         "-bit integer samples are not supported (8, 16, 24 or 32)");
            }
            else if (tag == 3)
            {
                read.encoding = Encoding::floatingPoint;
                if (read.bits != 32 && read.bits != 64)
                    fail(std::to_string(read.bits) +
                         "-bit floating-point samples are not supported (32 or 64)");
            }
            else
            {
                fail("unsupported sample format " + std::to_string(tag) +
                     " (integer or floating point only)");
            }
            if (read.channels < 1 || read.channels > maxChannels)
                fail(std::to_string(read.channels) + " channels (1 to " + std::to_string(maxChannels) +
                     " are supported)");
            if (read.sampleRate == 0)
                fail("no sample rate");
            format = read;
        }
        else if (isId(chunkHeader, "data"))
        {
            if (!format)
                fail("data chunk before the fmt chunk");
            // An RF64 file keeps the real size in its ds64 chunk.
            dataSize = rf64 && rf64DataSize ? *rf64DataSize : length;
            dataStart = body;
            // Compared with the bytes left rather than added to body, because a 64-bit size from a
            // ds64 chunk could make the sum wrap.
            if (dataSize > size - std::min(size, body))
                fail("data chunk cut short (" + std::to_string(size - std::min(size, body)) + " of " +
                     std::to_string(dataSize) + " bytes)");
            haveData = true;
            break;
        }
        // The next chunk starts after this one and its pad byte; a chunk that
        // runs past the end leaves the data chunk out of reach.
        const std::uint64_t next = body + length + (length & 1);
        // A last chunk of odd length may lack its pad byte. Position then lands one past the end,
        // and the next turn reports the chunk that was not found.
        if (next > size && !(next == size + 1 && (length & 1) != 0))
            fail("a chunk runs past the end of the file before the data chunk");
        position = next;
    }

    const std::size_t bytesPerFrame = format->bytesPerFrame();
    // An incomplete frame at the end is dropped: 10 bytes of 4-byte frames give 2 frames.
    const std::uint64_t frames = dataSize / bytesPerFrame;
    const auto channels = static_cast<std::size_t>(format->channels);
    // Dividing the limit avoids a product that could overflow, and the test comes before the
    // allocation it bounds.
    if (frames > maxSamplesInMemory / channels)
        fail("too long");

    AudioData data;
    data.sampleRate = format->sampleRate;
    data.channels.assign(channels, std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<unsigned char> buffer(framesPerRead * bytesPerFrame);
    const std::size_t bytesPerSample = bytesPerFrame / channels;
    for (std::uint64_t done = 0; done < frames;)
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(framesPerRead, frames - done));
        file.readAt(dataStart + done * bytesPerFrame, buffer.data(), n * bytesPerFrame);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < channels; ++c)
                data.channels[c][done + i] = decode(&buffer[i * bytesPerFrame + c * bytesPerSample], *format);
        done += n;
    }
    return data;
}

// All channels must be as long as the first, whose length sets the frame count for every one. A
// fractional sample rate is cut to whole Hz in the header.
void writeFloatWavFile(OutputFile& file, double sampleRate, const std::vector<std::vector<float>>& channels)
{
    const std::size_t numChannels = channels.size();
    const std::size_t frames = channels.empty() ? 0 : channels.front().size();
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto blockAlign = static_cast<std::uint32_t>(numChannels * 4);
    const std::uint64_t dataBytes = std::uint64_t{frames} * blockAlign;
    // Throws before anything is written; testing for zero channels first also protects the
    // division.
    if (numChannels == 0 || numChannels > static_cast<std::size_t>(maxChannels) ||
        frames > maxSamplesInMemory / numChannels)
        throw BadInput("cannot write the output: unsupported size");

    std::vector<unsigned char> bytes;
    const auto put16 = [&](std::uint32_t v) {
        bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    const auto put32 = [&](std::uint64_t v)
    {
        bytes.insert(bytes.end(),
                     {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    };
    const auto putId = [&](const char* id)
    {
        bytes.insert(bytes.end(),
                     {std::uint8_t(id[0]), std::uint8_t(id[1]), std::uint8_t(id[2]), std::uint8_t(id[3])});
    };

    // IEEE float with the 18-byte format chunk and the fact chunk that
    // non-PCM formats carry.
    putId("RIFF");
    // Counts everything after this field: "WAVE", the fmt, fact and data chunks with their 8-byte
    // headers, and the samples. 100 stereo frames are 800 bytes, so it holds 850 and the file has
    // 858.
    put32(4 + (8 + 18) + (8 + 4) + 8 + dataBytes);
    putId("WAVE");
    putId("fmt ");
    put32(18);
    put16(3);
    put16(static_cast<std::uint32_t>(numChannels));
    put32(rate);
    put32(std::uint64_t{rate} * blockAlign);
    put16(blockAlign);
    put16(32);
    // No extension bytes follow; this count is what makes the chunk 18 bytes rather than 16.
    put16(0);
    putId("fact");
    put32(4);
    put32(frames);
    putId("data");
    // Samples take 4 bytes each, so the size is even and no pad byte is due.
    put32(dataBytes);
    file.write(bytes.data(), bytes.size());

    std::vector<unsigned char> block(framesPerRead * blockAlign);
    for (std::size_t done = 0; done < frames;)
    {
        const std::size_t n = std::min(framesPerRead, frames - done);
        unsigned char* out = block.data();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < numChannels; ++c)
            {
                std::uint32_t raw;
                // Copies the bits without converting, so a 32-bit float file read by readWavFile
                // gets the same sample values back.
                std::memcpy(&raw, &channels[c][done + i], sizeof raw);
                *out++ = static_cast<unsigned char>(raw);
                *out++ = static_cast<unsigned char>(raw >> 8);
                *out++ = static_cast<unsigned char>(raw >> 16);
                *out++ = static_cast<unsigned char>(raw >> 24);
            }
        file.write(block.data(), n * blockAlign);
        done += n;
    }
}

} // namespace render

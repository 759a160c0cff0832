/*
 * Reads WAV audio block by block as float and writes 32-bit float WAV. The reader's constructor
 * walks the chunks once, checks the format and notes where the frames lie; read then decodes
 * onwards from there into one array per channel, with framesRead as its cursor. The writer's
 * constructor emits a header whose sizes are still zero, write appends interleaved frames and
 * counts them, and finish fills in the sizes from that count, so they have to run in that order.
 * Numbers are assembled and split byte by byte, lowest first, whatever the host's own order.
 */
#include "wavFile.h"

#include "harnessFiles.h"
#include "toolOptions.h"
#include "dsp/sampleWidths.h"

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
// Bounds the memory and the size of each file access, however many frames a caller asks for at
// once.
constexpr std::size_t framesPerRead = 8192;

std::uint16_t u16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint64_t u64(const unsigned char* p)
{
    return std::uint64_t{u32(p)} | (std::uint64_t{u32(p + 4)} << 32);
}

// Compares exactly four bytes, so shorter chunk names need their padding blank, as in "fmt ".
bool isId(const unsigned char* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

enum class Encoding
{
    integer,
    floatingPoint,
};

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

// Turns one stored sample into a float. Integers are divided by half their range, so the lowest
// value gives exactly -1 and the highest stays just below 1 before rounding to float;
// floating-point samples are not limited to that range.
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
        // Converting a finite double beyond float's range is undefined, so 1e300 becomes the
        // largest float instead.
        constexpr double largest = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(value, -largest, largest));
    }
    switch (format.bits)
    {
    case 8:
        // 8-bit samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255 gives
        // 127/128.
        return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
        return static_cast<std::int16_t>(u16(p)) / 32768.0f;
    case 24:
    {
        const std::uint32_t raw = p[0] | (p[1] << 8) | (p[2] << 16);
        // Moving the sample's top bit into bit 31 lets the shift back copy the sign: FF FF FF
        // becomes 0xFFFFFF00, which is -256, then -1.
        const auto value = static_cast<std::int32_t>(raw << 8) >> 8; // sign-extended
        return static_cast<float>(value / 8388608.0);
    }
    default:
        return static_cast<float>(static_cast<std::int32_t>(u32(p)) / 2147483648.0);
    }
}

} // namespace

WavReader::WavReader(const std::string& path) : inputFile(std::make_unique<InputFile>(path))
{
    const InputFile& file = *inputFile;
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
        // Each chunk needs its 8-byte header inside the file; running out here means the data
        // chunk was never found, and the message tells whether a fmt chunk was.
        if (position + 8 > size)
            fail(format ? "no data chunk" : "no fmt chunk");
        if (chunk == maxChunksBeforeData)
            fail("more than " + std::to_string(maxChunksBeforeData) + " chunks before the data chunk");
        unsigned char chunkHeader[8];
        file.readAt(position, chunkHeader, sizeof chunkHeader);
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
            // Kept for the data chunk, whose own 32-bit length cannot express large sizes. In a
            // plain RIFF file the value is read but not used.
            rf64DataSize = u64(ds64 + 8);
        }
        else if (isId(chunkHeader, "fmt "))
        {
            unsigned char fmt[40] = {};
            // Only the first 40 bytes matter, so a longer chunk is accepted and a shorter one
            // leaves the rest of fmt zero. 16 bytes are the least that hold all the fields read
            // below.
            if (length < 16 || body + std::min<std::uint64_t>(length, sizeof fmt) > size)
                fail("fmt chunk cut short");
            file.readAt(body, fmt, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof fmt)));
            std::uint16_t tag = u16(fmt);
            if (tag == 0xFFFE)
            {
                // The extensible tag only announces that the real one is in the sub-format GUID:
                // its first two bytes, at offset 24, count as the tag if the other 14 match.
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
                if (const auto why = dsp::unsupportedSampleWidth(false, static_cast<unsigned int>(read.bits)); !why.empty())
                    fail(why);
            }
            else if (tag == 3)
            {
                read.encoding = Encoding::floatingPoint;
                if (const auto why = dsp::unsupportedSampleWidth(true, static_cast<unsigned int>(read.bits)); !why.empty())
                    fail(why);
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
            // Compared with the bytes left rather than by adding body and dataSize, because a
            // 64-bit size from ds64 could wrap the sum and pass.
            if (dataSize > size - std::min(size, body))
                fail("data chunk cut short (" + std::to_string(size - std::min(size, body)) + " of " +
                     std::to_string(dataSize) + " bytes)");
            haveData = true;
            break;
        }
        // The next chunk starts after this one and its pad byte; a chunk that
        // runs past the end leaves the data chunk out of reach.
        const std::uint64_t next = body + length + (length & 1);
        // A missing pad byte at the very end is tolerated: in a file of 101 bytes, an odd chunk
        // ending at 101 gives next = 102. The loop then stops with "no data chunk".
        if (next > size && !(next == size + 1 && (length & 1) != 0))
            fail("a chunk runs past the end of the file before the data chunk");
        position = next;
    }

    rate = format->sampleRate;
    channels = format->channels;
    // The division drops an incomplete last frame: 10 bytes of 4-byte frames count as 2.
    frames = dataSize / format->bytesPerFrame();
    dataOffset = dataStart;
    encoding = static_cast<int>(format->encoding);
    bits = format->bits;
    buffer.resize(framesPerRead * format->bytesPerFrame());
}

WavReader::~WavReader() = default;

// Decodes up to n frames from the cursor, splitting the interleaved samples into out[0] to
// out[channels - 1]. Each array needs room for the frames delivered.
void WavReader::read(float* const* out, std::size_t n)
{
    Format format;
    format.encoding = static_cast<Encoding>(encoding);
    format.channels = channels;
    format.bits = bits;
    const std::size_t bytesPerFrame = format.bytesPerFrame();
    const std::size_t bytesPerSample = bytesPerFrame / static_cast<std::size_t>(channels);
    // At the end of the data fewer frames, or none, are delivered and the rest of out stays as it
    // was; the caller has to work out the shortfall from the frame count.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, frames - framesRead));
    for (std::size_t done = 0; done < n;)
    {
        const std::size_t count = std::min(framesPerRead, n - done);
        inputFile->readAt(dataOffset + framesRead * bytesPerFrame, buffer.data(), count * bytesPerFrame);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c)
                out[c][done + i] = decode(&buffer[i * bytesPerFrame + c * bytesPerSample], format);
        done += count;
        // Moves on only after the block is decoded, so a readAt that throws leaves the cursor at
        // the first frame not delivered.
        framesRead += count;
    }
}

namespace
{
// RIFF, fmt (18-byte body), fact and data chunk headers.
constexpr std::size_t headerBytes = 12 + (8 + 18) + (8 + 4) + 8;

void put16(unsigned char* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8);
}

// Keeps only the low 32 bits of v, so sizes have to be bounded beforehand, which the limit in
// write does.
void put32(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
} // namespace

// The largest frame count whose RIFF size still fits in 32 bits. For two channels that is
// (4294967295 - 50) / 8 = 536870905. Counts below 1 are treated as one channel, so the division is
// always defined.
std::uint64_t FloatWavWriter::maxFrames(int numChannels)
{
    // The RIFF size counts everything after its own field.
    return (std::uint64_t{0xFFFFFFFFu} - (headerBytes - 8)) / (4 * std::uint64_t(std::max(numChannels, 1)));
}

// The writer works on the caller's OutputFile, which cannot be copied and so has to outlive it.
// The header goes out at once, so it precedes all samples.
FloatWavWriter::FloatWavWriter(OutputFile& output, double sampleRate, int numChannels)
    : file(output), channels(numChannels)
{
    if (numChannels < 1 || numChannels > maxChannels)
        throw BadInput("cannot write the output: unsupported size");
    block.resize(framesPerRead * 4 * static_cast<std::size_t>(channels));
    // IEEE float with the 18-byte format chunk and the fact chunk that
    // non-PCM formats carry; the sizes are filled in by finish.
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto blockAlign = static_cast<std::uint32_t>(channels * 4);
    unsigned char header[headerBytes] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 18);
    put16(header + 20, 3);
    put16(header + 22, static_cast<std::uint32_t>(channels));
    put32(header + 24, rate);
    put32(header + 28, std::uint64_t{rate} * blockAlign);
    put16(header + 32, blockAlign);
    put16(header + 34, 32);
    put16(header + 36, 0);
    std::memcpy(header + 38, "fact", 4);
    put32(header + 42, 4);
    std::memcpy(header + 50, "data", 4);
    file.write(header, sizeof header);
}

void FloatWavWriter::write(const float* const* in, std::size_t n)
{
    // Checked before anything of this call is written. Subtracting from the limit avoids the
    // overflow that frames + n could have with a huge n.
    if (n > maxFrames(channels) - frames)
        throw BadInput("cannot write the output: more than " + std::to_string(maxFrames(channels)) +
                       " frames do not fit in a WAV file");
    const std::size_t bytesPerFrame = 4 * static_cast<std::size_t>(channels);
    for (std::size_t done = 0; done < n;)
    {
        const std::size_t count = std::min(framesPerRead, n - done);
        unsigned char* out = block.data();
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c)
            {
                std::uint32_t raw;
                // Copies the bits unchanged, so NaN, infinities and values beyond 1 are stored as
                // they are.
                std::memcpy(&raw, &in[c][done + i], sizeof raw);
                put32(out, raw);
                out += 4;
            }
        file.write(block.data(), count * bytesPerFrame);
        done += count;
    }
    frames += n;
}

// Fills in the three sizes the constructor left at zero. For 1000 stereo frames dataBytes is 8000,
// the RIFF size 8050 and the fact count 1000. It does not commit the output; that remains with the
// owner of the OutputFile.
void FloatWavWriter::finish()
{
    const std::uint64_t dataBytes = frames * 4 * static_cast<std::uint64_t>(channels);
    unsigned char size[4];
    put32(size, headerBytes - 8 + dataBytes);
    file.writeAt(4, size, 4);
    put32(size, frames);
    // Offset 46 is the body of the fact chunk that starts at 38, and 54 below is the length field
    // of the data chunk that starts at 50; both shift if the header layout changes.
    file.writeAt(46, size, 4);
    put32(size, dataBytes);
    file.writeAt(54, size, 4);
}

} // namespace render

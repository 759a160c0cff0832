// The archive is written with Debian's zlib directly rather than JUCE's zip
// builder: the builder ignores the results of its writes (a full disk gives a
// truncated archive and success), holds each compressed entry in memory, and
// overflows its 32-bit size fields silently. Here each entry is streamed
// through deflate, its header completed afterwards in place, and every size
// checked against the limits of the plain zip format.

#include "core/zipArchive.h"

#include "core/privateFiles.h"
#include "core/uuid.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qdx::core
{

namespace
{

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
constexpr std::uint16_t utf8NamesFlag = 1u << 11;
constexpr std::uint16_t methodStored = 0;
constexpr std::uint16_t methodDeflated = 8;
constexpr std::uint16_t madeByUnix = 3u << 8;
// Sizes and offsets of the plain format; 0xFFFFFFFF would announce zip64.
constexpr std::uint64_t largestField = 0xFFFFFFFEu;
constexpr std::size_t chunkSize = 1 << 16;

// Little-endian fields, appended to a header under construction.
struct Header
{
    std::string bytes;

    void u16(std::uint32_t v)
    {
        bytes.push_back(static_cast<char>(v & 0xff));
        bytes.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    void u32(std::uint32_t v)
    {
        u16(v & 0xffff);
        u16(v >> 16);
    }
};

struct Written
{
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t headerOffset = 0;
};

void checkEntry(const ZipArchiveEntry& entry)
{
    if (entry.compressionLevel < 0 || entry.compressionLevel > 9)
        throw std::invalid_argument("Invalid zip compression level " +
                                    std::to_string(entry.compressionLevel) + " for " + entry.entryName);
    const std::string_view name = entry.entryName;
    bool unsafe = name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
                  name.find('\0') != std::string_view::npos || name.size() > 0xffff;
    // A ".." part would let an extractor write outside its folder.
    for (std::size_t start = 0; !unsafe && start <= name.size();)
    {
        const std::size_t end = std::min(name.find('/', start), name.size());
        unsafe = name.substr(start, end - start) == "..";
        start = end + 1;
    }
    if (unsafe)
        throw std::invalid_argument("Invalid zip entry name: " + entry.entryName);
}

// MS-DOS date and time of the file's modification, in local time as zip
// readers expect; 1980-01-01 for anything earlier.
void dosTime(std::time_t modified, Written& out)
{
    std::tm local{};
    if (localtime_r(&modified, &local) == nullptr || local.tm_year < 80)
    {
        out.time = 0;
        out.date = (1 << 5) | 1;
        return;
    }
    out.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    out.date =
        static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

void checkFits(std::uint64_t value, const std::string& what)
{
    if (value > largestField)
        throw std::runtime_error("Zip archive too large (over 4 GiB) at " + what);
}

class Deflater
{
public:
    explicit Deflater(int level)
    {
        // Negative window bits: raw deflate data, as zip stores it.
        if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("zlib cannot start deflating");
    }
    ~Deflater() { deflateEnd(&stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses input (finishing the stream when last) into file.
    void feed(const unsigned char* input, std::size_t size, bool last, ExclusiveFile& file)
    {
        stream.next_in = const_cast<unsigned char*>(input);
        stream.avail_in = static_cast<uInt>(size);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        for (;;)
        {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            const int result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR)
                throw std::runtime_error("zlib failed while deflating");
            file.write(out.data(), out.size() - stream.avail_out);
            // More output may wait while the buffer came back full; the last
            // call goes on until the stream is complete.
            if (last ? result == Z_STREAM_END : stream.avail_out != 0)
                return;
        }
    }

private:
    z_stream stream{};
    std::array<unsigned char, chunkSize> out{};
};

Written writeEntry(const ZipArchiveEntry& entry, ExclusiveFile& archive)
{
    Descriptor source;
    source.fd = ::open(entry.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0)
        throwErrno(errno, "open " + entry.sourcePath);
    struct stat info
    {
    };
    if (::fstat(source.fd, &info) != 0)
        throwErrno(errno, "stat " + entry.sourcePath);
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("Not a regular file: " + entry.sourcePath);

    Written written;
    written.method = entry.compressionLevel == 0 ? methodStored : methodDeflated;
    written.headerOffset = archive.size();
    checkFits(written.headerOffset, entry.entryName);
    dosTime(info.st_mtime, written);

    // CRC and sizes are known only after the data: zeros now, filled in below.
    Header local;
    local.u32(localHeaderSignature);
    local.u16(written.method == methodDeflated ? 20 : 10); // version needed: 2.0 for deflate
    local.u16(utf8NamesFlag);
    local.u16(written.method);
    local.u16(written.time);
    local.u16(written.date);
    local.u32(0);
    local.u32(0);
    local.u32(0);
    local.u16(static_cast<std::uint32_t>(entry.entryName.size()));
    local.u16(0);
    archive.write(local.bytes);
    archive.write(entry.entryName);
    const std::uint64_t dataStart = archive.size();

    std::array<unsigned char, chunkSize> chunk{};
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t size = 0;
    if (written.method == methodStored)
    {
        while (const std::size_t n = readSome(source.fd, chunk.data(), chunk.size(), entry.sourcePath))
        {
            crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
            archive.write(chunk.data(), n);
            size += n;
        }
    }
    else
    {
        Deflater deflater(entry.compressionLevel);
        for (;;)
        {
            const std::size_t n = readSome(source.fd, chunk.data(), chunk.size(), entry.sourcePath);
            crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
            size += n;
            deflater.feed(chunk.data(), n, n == 0, archive);
            if (n == 0)
                break;
        }
    }
    written.crc = static_cast<std::uint32_t>(crc);
    written.size = size;
    written.compressedSize = archive.size() - dataStart;
    checkFits(written.size, entry.entryName);
    checkFits(written.compressedSize, entry.entryName);

    Header fields;
    fields.u32(written.crc);
    fields.u32(static_cast<std::uint32_t>(written.compressedSize));
    fields.u32(static_cast<std::uint32_t>(written.size));
    archive.writeAt(written.headerOffset + 14, fields.bytes.data(), fields.bytes.size());
    return written;
}

} // namespace

void writeZipArchive(const std::vector<ZipArchiveEntry>& entries, const std::string& destinationPath)
{
    if (entries.size() > 0xffff)
        throw std::invalid_argument("Too many zip entries: " + std::to_string(entries.size()));
    for (const auto& entry : entries)
        checkEntry(entry);

    const std::filesystem::path destination(destinationPath);
    UUIDv7Generator generator;
    const std::string name = destination.filename().string();
    ExclusiveFile archive(
        (destination.parent_path() / ("." + name + "-" + generator.generate().toString() + "-part"))
            .string());

    std::vector<Written> written;
    written.reserve(entries.size());
    for (const auto& entry : entries)
        written.push_back(writeEntry(entry, archive));

    const std::uint64_t directoryStart = archive.size();
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        const Written& w = written[i];
        Header central;
        central.u32(centralHeaderSignature);
        central.u16(madeByUnix | 20);
        central.u16(w.method == methodDeflated ? 20 : 10);
        central.u16(utf8NamesFlag);
        central.u16(w.method);
        central.u16(w.time);
        central.u16(w.date);
        central.u32(w.crc);
        central.u32(static_cast<std::uint32_t>(w.compressedSize));
        central.u32(static_cast<std::uint32_t>(w.size));
        central.u16(static_cast<std::uint32_t>(entries[i].entryName.size()));
        central.u16(0); // extra field
        central.u16(0); // comment
        central.u16(0); // disk
        central.u16(0); // internal attributes
        central.u32(static_cast<std::uint32_t>(S_IFREG | 0644) << 16);
        central.u32(static_cast<std::uint32_t>(w.headerOffset));
        archive.write(central.bytes);
        archive.write(entries[i].entryName);
    }
    const std::uint64_t directorySize = archive.size() - directoryStart;
    checkFits(directoryStart, "the central directory");
    checkFits(directorySize, "the central directory");

    Header end;
    end.u32(endOfDirectorySignature);
    end.u16(0); // this disk
    end.u16(0); // disk of the directory
    end.u16(static_cast<std::uint32_t>(entries.size()));
    end.u16(static_cast<std::uint32_t>(entries.size()));
    end.u32(static_cast<std::uint32_t>(directorySize));
    end.u32(static_cast<std::uint32_t>(directoryStart));
    end.u16(0); // comment
    archive.write(end.bytes);

    archive.commit(destinationPath);
}

} // namespace qdx::core

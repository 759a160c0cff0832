/*
 * Writes a file that must not exist yet, and removes it on destruction unless keep or commit has
 * succeeded. Appended bytes gather in a buffer that is flushed before anything that needs them in
 * the file, such as patching, syncing or closing. A descriptor of -1 marks the file as closed, and
 * from then on writing, syncing or closing throws.
 */
#include "core/exclusiveFile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qdx::core
{

namespace
{
constexpr std::size_t bufferCapacity = 1 << 16;

// The whole range, resuming after short writes and interrupted calls.
int writeAll(int fd, const unsigned char* data, std::size_t size, const std::uint64_t* offset)
{
    std::uint64_t at = offset != nullptr ? *offset : 0;
    while (size > 0)
    {
        // pwrite leaves the file position alone, so appends after a patch still continue at the
        // end.
        const ssize_t n =
            offset != nullptr ? ::pwrite(fd, data, size, static_cast<off_t>(at)) : ::write(fd, data, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // no progress: never spin
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}
} // namespace

ExclusiveFile::ExclusiveFile(std::string filePath) : path(std::move(filePath))
{
    // O_EXCL makes the check for an existing file and the creation one step, and only the owner
    // may read or write the result.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        kept = true; // not ours: never remove what someone else created
        throw std::system_error(errno, std::generic_category(), "create " + path);
    }
    buffer.reserve(bufferCapacity);
}

ExclusiveFile::~ExclusiveFile()
{
    // Bytes still in the buffer are dropped, not written.
    if (fd >= 0)
        ::close(fd);
    if (!kept)
        ::unlink(path.c_str());
}

void ExclusiveFile::fail(const char* operation, int error)
{
    // Never returns. The error number comes in as an argument, so the close below cannot overwrite
    // it.
    buffer.clear();
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
    throw std::system_error(error, std::generic_category(), std::string(operation) + " " + path);
}

void ExclusiveFile::write(const void* data, std::size_t size)
{
    if (fd < 0)
        fail("write", EBADF);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (buffer.size() + size <= bufferCapacity)
    {
        buffer.insert(buffer.end(), bytes, bytes + size);
        return;
    }
    // Earlier bytes must go first to keep the order. With 65000 buffered, 1000 more exceed 65536:
    // the buffer is written out and the 1000 start a new one.
    flushBuffer();
    if (size >= bufferCapacity)
    {
        if (const int error = writeAll(fd, bytes, size, nullptr))
            fail("write", error);
        written += size;
        return;
    }
    buffer.insert(buffer.end(), bytes, bytes + size);
}

void ExclusiveFile::writeAt(std::uint64_t offset, const void* data, std::size_t size)
{
    if (fd < 0)
        fail("write", EBADF);
    if (offset + size > this->size())
        fail("write", EINVAL); // only bytes already written are overwritten
    // The range may still lie in the buffer, so it has to reach the file before it is overwritten.
    flushBuffer();
    if (const int error = writeAll(fd, static_cast<const unsigned char*>(data), size, &offset))
        fail("write", error);
}

void ExclusiveFile::flushBuffer()
{
    if (buffer.empty())
        return;
    if (const int error = writeAll(fd, buffer.data(), buffer.size(), nullptr))
        fail("write", error);
    written += buffer.size();
    buffer.clear();
}

void ExclusiveFile::sync()
{
    if (fd < 0)
        fail("sync", EBADF);
    // fsync covers only what the system has been given.
    flushBuffer();
    if (::fsync(fd) != 0)
        fail("sync", errno);
}

void ExclusiveFile::closeChecked()
{
    if (fd < 0)
        fail("close", EBADF);
    flushBuffer();
    // Some file systems report a failed write only here.
    const int result = ::close(fd);
    // Cleared before the check, so that neither fail nor the destructor closes a number that may
    // already belong to another file.
    fd = -1;
    if (result != 0 && errno != EINTR)
        fail("close", errno);
}

void ExclusiveFile::keep()
{
    closeChecked();
    kept = true;
}

void ExclusiveFile::commit(const std::string& finalPath)
{
    // Closing first means that a failed last write throws before finalPath is touched.
    closeChecked();
    if (::rename(path.c_str(), finalPath.c_str()) != 0)
    {
        // Saved before the message is built, which may change errno.
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "rename " + path + " to " + finalPath);
    }
    kept = true;
}

} // namespace qdx::core

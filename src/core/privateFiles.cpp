/*
 * Turns raw system calls into file operations that either finish or report an error, and builds
 * ExclusiveFile on them. Bytes given to ExclusiveFile gather in a memory buffer, go to the
 * descriptor through writeAll, and are counted in written once the system has taken them. The file
 * outlives its object only after keep or commit has set kept; otherwise the destructor unlinks it.
 * A failed write, sync or close leaves fd at -1, and later writes then end in EBADF.
 */
#include "core/privateFiles.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace qdx::core
{

namespace
{
constexpr std::size_t exclusiveFileBuffer = 1 << 16;
} // namespace

int writeAll(int fd, const void* data, std::size_t size, const std::uint64_t* offset)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t at = offset != nullptr ? *offset : 0;
    while (size > 0)
    {
        // pwrite leaves the descriptor's own position alone, so after a patch at an offset the
        // next plain write still appends at the end.
        const ssize_t n =
            offset != nullptr ? ::pwrite(fd, bytes, size, static_cast<off_t>(at)) : ::write(fd, bytes, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // no progress: never spin
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

std::size_t readSome(int fd, void* buffer, std::size_t size, const std::string& path)
{
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throwErrno(errno, "read " + path);
    }
}

void syncFile(const std::string& path, bool makePrivate)
{
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The mode is changed before fsync, so that the sync comes after both the data and the new
    // mode. The chain stops at the first failure, which leaves errno describing that call.
    if (file.fd < 0 || (makePrivate && ::fchmod(file.fd, S_IRUSR | S_IWUSR) != 0) || ::fsync(file.fd) != 0)
        throwErrno(errno, "sync " + path);
}

void syncFolder(const std::string& folder)
{
    Descriptor opened;
    opened.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened.fd < 0 || ::fsync(opened.fd) != 0)
        throwErrno(errno, "sync " + folder);
}

bool makePrivateFolder(const std::filesystem::path& folder, std::string_view noun)
{
    const std::string name(noun);
    std::filesystem::path partial;
    // Walks down from the root: for /a/b it tries /, /a and /a/b. EEXIST is accepted for whatever
    // has the name, since the open below rejects a last part that is no folder. Parents that
    // already exist keep their mode.
    for (const auto& part : folder)
    {
        partial /= part;
        if (::mkdir(partial.c_str(), S_IRWXU) != 0 && errno != EEXIST)
            throwErrno(errno, "create " + name + " " + partial.string());
    }
    // Checked on the open descriptor: what was checked is what is changed.
    Descriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0)
        throwErrno(errno, name + " " + folder.string() + " is not a folder");
    struct stat info
    {
    };
    if (::fstat(dir.fd, &info) != 0)
        throwErrno(errno, "stat " + folder.string());
    if (info.st_uid != ::geteuid())
        throwErrno(EPERM, name + " " + folder.string() + " belongs to another user");
    // Tests the group and other bits only: 0755 leaves 055, so the folder is changed and the
    // result is true; 0700 leaves 0 and gives false.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return false;
    if (::fchmod(dir.fd, S_IRWXU) != 0)
        throwErrno(errno, "make " + name + " " + folder.string() + " private");
    return true;
}

ExclusiveFile::ExclusiveFile(std::string filePath) : path(std::move(filePath))
{
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        kept = true; // not ours: never remove what someone else created
        throwErrno(errno, "create " + path);
    }
    buffer.reserve(exclusiveFileBuffer);
}

ExclusiveFile::~ExclusiveFile()
{
    if (fd >= 0)
        ::close(fd);
    if (!kept)
        ::unlink(path.c_str());
}

void ExclusiveFile::fail(const char* operation, int error)
{
    // Drops what was not written and closes at once, so no later call can add to a file with a
    // gap. The error came in by value, so close cannot overwrite it.
    buffer.clear();
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
    throwErrno(error, std::string(operation) + " " + path);
}

void ExclusiveFile::write(const void* data, std::size_t size)
{
    if (fd < 0)
        fail("write", EBADF);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (buffer.size() + size <= exclusiveFileBuffer)
    {
        buffer.insert(buffer.end(), bytes, bytes + size);
        return;
    }
    // Older bytes must reach the file before newer ones. With 60000 bytes buffered, a write of
    // 10000 would pass 65536, so the 60000 go out first and the 10000 start a new buffer. A piece
    // as large as the buffer skips it.
    flushBuffer();
    if (size >= exclusiveFileBuffer)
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
    // The range to overwrite may still be in memory; flushing puts it in the file before pwrite
    // replaces it. written stays as it is, because the file does not grow.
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
    // Cleared before the result is looked at, so neither fail nor the destructor closes the same
    // number twice, by which time it could belong to another file.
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
    // The data is synced before the rename, so the final name never points to contents not yet
    // sent to disk. If any step throws, kept is still false and the destructor removes the file
    // under its first name.
    sync();
    closeChecked();
    if (::rename(path.c_str(), finalPath.c_str()) != 0)
    {
        throwErrno(errno, "rename " + path + " to " + finalPath);
    }
    kept = true;
}

} // namespace qdx::core

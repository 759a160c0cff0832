/*
 * Reads regular files at given offsets and replaces output files in one step. An output is written
 * under a random temporary name in the target's folder and takes the target's name only in commit;
 * without that call the destructor deletes it and the old file stays as it was. Failures are
 * thrown as BadInput with the path the user gave. A last helper makes text printable on one line.
 */
#include "harnessFiles.h"

#include "toolOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace render
{

namespace
{

std::string systemError(int error)
{
    return std::strerror(error);
}

// The folder part and the name part of a path as the user gave it.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    // "out.wav" gives "." and "out.wav", "/out.wav" gives "/" and "out.wav", and "a/b/" gives
    // "a/b" and an empty name, which OutputFile refuses.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

//==============================================================================
InputFile::InputFile(const std::string& path) : name(path)
{
    const auto fail = [&](const std::string& why) { throw BadInput("cannot read " + path + ": " + why); };

    // Looked at before opening: opening a device can have effects of its own.
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        fail(errno == ENOENT ? "no such file" : systemError(errno));
    if (!S_ISREG(info.st_mode))
        fail("not a regular file");

    // Without blocking, and checked again on what was opened: the name may
    // have been replaced by a FIFO in between.
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        fail(systemError(errno));
    // The descriptor is closed by hand here because the destructor does not run when a constructor
    // throws.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(descriptor);
        fail("not a regular file");
    }
    bytes = static_cast<std::uint64_t>(info.st_size);
}

InputFile::~InputFile()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void InputFile::readAt(std::uint64_t offset, void* buffer, std::size_t n) const
{
    auto* bytesOut = static_cast<char*>(buffer);
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It
    // leaves the file position alone, so calls may come in any order.
    while (n > 0)
    {
        const ssize_t got = ::pread(descriptor, bytesOut, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw BadInput("cannot read " + name + ": " + systemError(errno));
        if (got == 0)
            throw BadInput("cannot read " + name + ": the file ended early");
        bytesOut += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
}

std::string InputFile::readAll(std::uint64_t limit) const
{
    // Checked before the text is allocated. The size is the one seen at opening: a file that has
    // since shrunk makes readAt throw, and bytes added since are not read.
    if (bytes > limit)
        throw BadInput("cannot read " + name + ": larger than " + std::to_string(limit) + " bytes");
    std::string text(static_cast<std::size_t>(bytes), '\0');
    readAt(0, text.data(), text.size());
    return text;
}

//==============================================================================
OutputFile::OutputFile(const std::string& path, const std::vector<ReadFile>& reads) : name(path)
{
    auto [folderPath, targetName] = splitPath(path);

    struct stat info
    {
    };
    // lstat looks at a link itself rather than at its target. A path that does not exist is no
    // error, only a new file.
    bool exists = ::lstat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT)
        fail(systemError(errno));
    if (exists && S_ISLNK(info.st_mode))
    {
        // The link's target is what gets replaced, not the link.
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr)
            fail(errno == ENOENT ? "a link to nothing" : systemError(errno));
        const std::string resolved = real;
        std::free(real);
        std::tie(folderPath, targetName) = splitPath(resolved);
        exists = ::lstat(resolved.c_str(), &info) == 0;
        if (!exists)
            fail(systemError(errno));
    }
    if (exists && !S_ISREG(info.st_mode))
        fail(S_ISDIR(info.st_mode) ? "a folder" : "not a regular file");
    // Replacing what the run reads would lose it (and, for the input, render
    // the file over itself).
    for (const ReadFile& read : reads)
    {
        // Device and inode identify the file itself, so another spelling of the path or a hard
        // link is caught too. A read path that cannot be examined is passed over.
        struct stat other
        {
        };
        if (exists && ::stat(read.path.c_str(), &other) == 0 && other.st_dev == info.st_dev &&
            other.st_ino == info.st_ino)
            fail("it is the " + read.role);
    }
    if (targetName.empty() || targetName == "." || targetName == "..")
        fail("a folder");

    // Kept open until destruction, so that creating, renaming and deleting the temporary file all
    // happen in this same folder even if its path changes meanwhile.
    folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        fail(errno == ENOENT || errno == ENOTDIR ? "no such folder" : systemError(errno));
    target = targetName;

    // A replaced file keeps its permissions; a new one gets the usual ones
    // (0666 less the umask, applied by the system).
    const mode_t mode = exists ? (info.st_mode & 0777) : 0666;
    std::random_device seed;
    std::mt19937_64 random((std::uint64_t{seed()} << 32) ^ seed());
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt)
    {
        // Sixteen hex digits and the terminating zero.
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temporary = std::string(".gravelume-render-") + suffix;
        descriptor =
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Only a name already taken is worth another attempt; other errors would come back each
        // time.
        if (descriptor < 0 && errno != EEXIST)
            break;
    }
    if (descriptor < 0)
    {
        // Saved first, since close may change errno.
        const int error = errno;
        temporary.clear();
        ::close(folder);
        folder = -1;
        fail("cannot create a file next to it: " + systemError(error));
    }
    // The system applies the umask when creating the file: an old mode of 0666 would become 0644
    // under umask 022. Setting the mode again restores it.
    if (exists)
        ::fchmod(descriptor, mode);
}

OutputFile::~OutputFile()
{
    if (descriptor >= 0)
        ::close(descriptor);
    // The name is relative to the folder's descriptor, so this has to come before the folder is
    // closed.
    if (!committed && !temporary.empty())
        ::unlinkat(folder, temporary.c_str(), 0);
    if (folder >= 0)
        ::close(folder);
}

void OutputFile::fail(const std::string& why) const
{
    throw BadInput("cannot write " + name + ": " + why);
}

void OutputFile::write(const void* data, std::size_t n)
{
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0)
    {
        const ssize_t done = ::write(descriptor, bytes, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            fail(systemError(done < 0 ? errno : EIO));
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
}

// Leaves the position used by write unchanged, so earlier bytes can be filled in between or after
// sequential writes.
void OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t n)
{
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0)
    {
        const ssize_t done = ::pwrite(descriptor, bytes, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            fail(systemError(done < 0 ? errno : EIO));
        bytes += done;
        offset += static_cast<std::uint64_t>(done);
        n -= static_cast<std::size_t>(done);
    }
}

void OutputFile::commit()
{
    // Cleared before closing, so that the destructor does not close the same number again if the
    // close fails.
    const int closing = descriptor;
    descriptor = -1;
    // A delayed write error can surface only at close, so it is checked before the old file is
    // replaced.
    if (::close(closing) != 0)
        fail(systemError(errno));

    struct stat info
    {
    };
    if (::fstatat(folder, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
        fail("no longer a regular file");
    if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0)
        fail(systemError(errno));
    // Set only after the rename; on any earlier failure the destructor still removes the temporary
    // file.
    committed = true;
}

//==============================================================================
std::string escapeForOneLine(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text)
    {
        // Where char is signed, a byte such as 0xc3 is negative and would pass the test for
        // control characters. As unsigned it is copied unchanged, which keeps UTF-8 text intact.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
        {
            // Four characters such as \x1b and the terminating zero.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        }
        else
            shown += c;
    }
    return shown;
}

} // namespace render

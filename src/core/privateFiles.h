#pragma once

// How the program writes files that others will read, and keeps the folders
// they live in: one kit, so that the hardening is written once.
//
// - A file is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW |
//   O_CLOEXEC, mode 0600): an existing file or a link planted at the name is
//   never opened, and no child program inherits the descriptor.
// - Every write is checked whole (short writes resumed, interrupted calls
//   retried), and so is the close: a full disk or a file size limit is an
//   error, never a short file that someone later takes for a whole one.
// - A file is on disk before it takes its final name, and the rename is
//   synced in its folder: after a crash the name holds the old file or the
//   whole new one.
// - A private folder is this account's alone (0700), checked on the opened
//   folder without following a link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace qdx::core
{

// A file descriptor closed on every way out of a scope.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// errno (or another error number) as a std::system_error saying what failed.
[[noreturn]] inline void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Writes the whole range to fd (at offset with pwrite when one is given),
// resuming after short writes and interrupted calls. 0, or the error number
// of the failure (EIO when the system makes no progress).
int writeAll(int fd, const void* data, std::size_t size, const std::uint64_t* offset = nullptr);

// One read of up to size bytes, retried when interrupted: the count read, 0 at
// the end of the file. Throws std::system_error ("read <path>").
std::size_t readSome(int fd, void* buffer, std::size_t size, const std::string& path);

// Asks the system to put the file at path on disk, opened without following
// a link; makePrivate also sets its mode to 0600 first (a file another part
// made with whatever mode its umask gave). Throws std::system_error
// ("sync <path>").
void syncFile(const std::string& path, bool makePrivate = false);

// Asks the system to put the folder's entries (a rename into it) on disk.
// Throws std::system_error ("sync <folder>").
void syncFolder(const std::string& folder);

// Makes the folder (each missing parent too, all mode 0700), then checks on
// the opened folder, not following a link, that it is a folder of this
// account's. One that other accounts may read, write or enter is made
// private (0700): true then, false when it already was. Throws
// std::system_error when it cannot be made or opened, is no folder (a file,
// a link) or belongs to another account; the messages call it by noun
// ("create <noun> <path>", "<noun> <path> belongs to another user").
bool makePrivateFolder(const std::filesystem::path& folder, std::string_view noun = "folder");

// A new file that this process created itself and writes with every write
// checked. Until keep or commit succeeds the file is incomplete and the
// destructor removes it: a failed write leaves nothing behind.
class ExclusiveFile
{
public:
    // Creates the file (see above). Throws std::system_error ("create <path>")
    // when it exists already or cannot be created.
    explicit ExclusiveFile(std::string path);
    // Removes the file unless commit or keep succeeded. Never throws.
    ~ExclusiveFile();
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Appends bytes (buffered). Throws std::system_error ("write <path>") on
    // any failure; the file is then unusable and is removed by the destructor.
    void write(const void* data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Overwrites bytes already written, at offset (for headers whose fields
    // are known only after the data). Throws like write.
    void writeAt(std::uint64_t offset, const void* data, std::size_t size);
    // Bytes written so far.
    std::uint64_t size() const { return written + buffer.size(); }

    // Writes out the buffer and asks the system to put the file on disk.
    void sync();
    // Writes out the buffer, closes the file (a failing close fails too) and
    // keeps it under its own name.
    void keep();
    // sync, keep, then renames the file to finalPath, replacing what is
    // there. On failure the file is removed and std::system_error thrown.
    void commit(const std::string& finalPath);

    const std::string& getPath() const { return path; }

private:
    void flushBuffer();
    void closeChecked();
    [[noreturn]] void fail(const char* operation, int error);

    std::string path;
    int fd = -1;
    bool kept = false;
    std::uint64_t written = 0; // bytes already handed to the system
    std::vector<unsigned char> buffer;
};

} // namespace qdx::core

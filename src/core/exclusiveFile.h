#pragma once

// A new file that this process created itself and writes with every write
// checked: the way every file of the program that others will read is made.
//
// The file is created with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600, so an
// existing file or a link planted at the name is never opened. Until commit
// succeeds the file is incomplete and the destructor removes it: a failed
// write (a full disk, a file size limit) leaves nothing behind instead of a
// short file that someone later takes for a whole one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qdx::core
{

class ExclusiveFile
{
public:
    // Creates the file. Throws std::system_error ("create <path>") when it
    // exists already or cannot be created.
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
    // keep, then renames the file to finalPath, replacing what is there.
    // On failure the file is removed and std::system_error thrown.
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

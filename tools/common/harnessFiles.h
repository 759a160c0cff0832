#pragma once

// The files gravelume-render reads and writes, opened so that what a user
// names cannot hang the program or harm the machine: input is read only from
// regular files, decided without waiting on a FIFO or a device; output goes
// only onto a regular file or a new name, through a temporary file made next
// to it, and the target is checked before anything is rendered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace render
{

// A regular file open for reading. Anything else (a folder, a FIFO, a device,
// a socket) is refused at once with BadInput "cannot read <path>: ...".
class InputFile
{
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const { return name; }
    std::uint64_t size() const { return bytes; }

    // Exactly n bytes from offset; a file that has shrunk meanwhile throws
    // BadInput.
    void readAt(std::uint64_t offset, void* buffer, std::size_t n) const;

    // The whole file; BadInput when it holds more than limit bytes.
    std::string readAll(std::uint64_t limit) const;

private:
    std::string name;
    int descriptor = -1;
    std::uint64_t bytes = 0;
};

// The output file of a run. The constructor decides where it goes and
// creates the temporary file; commit moves it into place. Until then the
// target is untouched, and a run that fails removes the temporary file.
//
// The target must be a regular file (replaced, keeping its permissions) or a
// name that does not exist yet in an existing folder; a symbolic link is
// followed and its target replaced. The temporary file is created
// exclusively in the target's folder under a name of fixed length, so any
// valid target name works.
class OutputFile
{
public:
    // A file the run reads, by its role ("input", "preset" ...) and its path.
    struct ReadFile
    {
        std::string role;
        std::string path;
    };

    // A target that is one of the files the run reads (the same file by
    // device and inode, however it is named: another path, a hard or a
    // symbolic link) is refused with BadInput "cannot write <path>: it is the
    // <role>", before anything is created.
    explicit OutputFile(const std::string& path, const std::vector<ReadFile>& reads = {});
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends to the temporary file; BadInput "cannot write <path>: ..." on
    // failure.
    void write(const void* data, std::size_t n);
    // Overwrites n bytes from offset, within what was written (a header).
    void writeAt(std::uint64_t offset, const void* data, std::size_t n);

    // Finishes the temporary file and renames it onto the target, after
    // checking the target once more (it may have been replaced by something
    // that is not a regular file meanwhile).
    void commit();

private:
    [[noreturn]] void fail(const std::string& why) const;

    std::string name;      // as the user gave it, for messages
    int folder = -1;       // the target's folder
    std::string target;    // the target's name within that folder
    std::string temporary; // the temporary file's name within that folder
    int descriptor = -1;   // the temporary file, while it is written
    bool committed = false;
};

// Text as it may be shown on one line: control characters become escapes
// (\n, \t, \r, \xNN); everything else stays as it is.
std::string escapeForOneLine(const std::string& text);

} // namespace render

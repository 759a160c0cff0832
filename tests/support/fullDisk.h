#pragma once

// A disk that fills up: for the tests that show that a failed write fails the
// operation and leaves nothing behind.
//
// Where the process may mount file systems (root in a container that allows
// it), a small tmpfs is mounted on a folder of the test's own; writes there
// fail with ENOSPC like on a full disk. Elsewhere the scenario runs in a child
// process whose file size limit is the same small size (writes beyond it fail
// with EFBIG).

#include "support/testFiles.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testSupport
{

// A tmpfs of `bytes` mounted on `where` (an existing, empty folder) while the
// object lives; mounted() tells whether the system allowed it.
class SmallFileSystem
{
public:
    SmallFileSystem(const std::filesystem::path& where, std::size_t bytes) : folder(where)
    {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        isMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (isMounted)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return isMounted; }

private:
    std::filesystem::path folder;
    bool isMounted = false;
};

inline constexpr std::size_t fullDiskRoom = 64 * 1024;

enum class FullDiskKind
{
    smallFileSystemIfPossible, // a tmpfs, else the file size limit
    fileSizeLimit,             // always the child process with the limit
};

// Runs scenario(folder) where files written under `folder` cannot grow past
// about `room` bytes in total (tmpfs) or each (file size limit), with
// TMPDIR pointing at `folder`. The scenario returns "" when it saw what it
// expected, else what went wrong; it must not use gtest assertions, since it
// may run in a child process. Returns the scenario's text.
inline std::string runWithFullDisk(const std::function<std::string(const std::filesystem::path&)>& scenario,
                                   FullDiskKind kind = FullDiskKind::smallFileSystemIfPossible,
                                   std::size_t room = fullDiskRoom)
{
    TempFolder root("gravelume-fulldisk");
    const auto folder = root.path / "disk";
    std::filesystem::create_directories(folder);
    if (kind == FullDiskKind::smallFileSystemIfPossible)
    {
        SmallFileSystem disk(folder, room);
        if (disk.mounted())
        {
            ScopedEnvironment tmpdir("TMPDIR", folder.string());
            return scenario(folder);
        }
    }

    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    if (child == 0)
    {
        ::close(pipeEnds[0]);
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing the process
        const rlimit limit{room, room};
        std::string verdict = "setrlimit failed";
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0)
        {
            ::setenv("TMPDIR", folder.c_str(), 1);
            try
            {
                verdict = scenario(folder);
            }
            catch (const std::exception& e)
            {
                verdict = std::string("unexpected exception: ") + e.what();
            }
        }
        [[maybe_unused]] const auto ignored = ::write(pipeEnds[1], verdict.data(), verdict.size());
        ::close(pipeEnds[1]);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string verdict;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0)
        verdict.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the scenario's process did not end normally";
    return verdict;
}

} // namespace testSupport

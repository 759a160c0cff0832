#pragma once

// What the code that works on file descriptors itself (to sync a file or a
// folder, to check a file on the descriptor it opened) shares: the descriptor
// closed on every way out of a scope, and the error of a failed system call.

#include <string>
#include <system_error>

#include <unistd.h>

namespace qdx::core
{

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

} // namespace qdx::core

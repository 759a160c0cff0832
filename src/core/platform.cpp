/*
 * Works out the home and data folders afresh on each call, from an override, environment variables
 * and, as a last resort, the user database. When no source gives an answer the result is an empty
 * path, so callers must test for that. The override is the only state kept between calls, and its
 * reader and its writer both take the same mutex.
 */
#include "core/platform.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace qdx::core
{
namespace
{
std::mutex overrideLock;
std::filesystem::path& overrideFolder()
{
    // Built on the first call; both callers hold overrideLock while they use the reference.
    static std::filesystem::path folder;
    return folder;
}

std::filesystem::path fromEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
}

} // namespace

std::filesystem::path getHomeFolder()
{
    if (auto home = fromEnv("HOME"); !home.empty())
        return home;
    // The reentrant lookup: other threads (a host's) may use the user database too.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;)
    {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // The entry did not fit: the buffer doubles, say from 16384 to 32768, until it reaches 1
        // MiB.
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr)
            return {};
        // pw_dir points into buffer, so the path copies it before the buffer goes.
        return std::filesystem::path(found->pw_dir);
    }
}

std::filesystem::path getDataFolder()
{
    {
        std::lock_guard guard(overrideLock);
        if (!overrideFolder().empty())
            return overrideFolder();
    }
    if (auto explicitFolder = fromEnv("GRAVELUME_DATA_DIR"); !explicitFolder.empty())
        return explicitFolder;
    auto base = fromEnv("XDG_DATA_HOME");
    if (base.empty())
    {
        const auto home = getHomeFolder();
        if (home.empty())
            return {};
        base = home / ".local" / "share";
    }
    return base / "QDX" / "Gravelume";
}

void setDataFolderOverride(const std::filesystem::path& folder)
{
    std::lock_guard guard(overrideLock);
    overrideFolder() = folder;
}

} // namespace qdx::core

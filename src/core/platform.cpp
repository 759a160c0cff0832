#include "core/platform.h"

#include <cstdlib>
#include <mutex>

namespace qdx::core
{
namespace
{
std::mutex overrideLock;
std::filesystem::path& overrideFolder()
{
    static std::filesystem::path folder;
    return folder;
}

std::filesystem::path fromEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
}
} // namespace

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
        auto home = fromEnv("HOME");
        base = (home.empty() ? std::filesystem::temp_directory_path() : home) / ".local" / "share";
    }
    return base / "QDX" / "Gravelume";
}

void setDataFolderOverride(const std::filesystem::path& folder)
{
    std::lock_guard guard(overrideLock);
    overrideFolder() = folder;
}

} // namespace qdx::core

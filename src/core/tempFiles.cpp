#include "core/tempFiles.h"

#include "core/logging.h"
#include "core/privateFiles.h"
#include "core/uuid.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qdx::core
{

namespace fs = std::filesystem;

namespace
{

std::string newName(std::string_view suffix)
{
    // A generator per call: no state shared between threads.
    UUIDv7Generator generator;
    return generator.generate().toString() + "-" + std::string(suffix);
}

void checkSuffix(std::string_view suffix)
{
    if (suffix.find('/') != std::string_view::npos || suffix.find('\0') != std::string_view::npos)
        throw std::invalid_argument("Invalid temporary file suffix: " + std::string(suffix));
}

// A file beside target that can become target by a rename.
std::string siblingPartName(const fs::path& target)
{
    const std::string name = target.filename().string();
    return (target.parent_path() / ("." + name + "-" + newName("part"))).string();
}

// Copies source into a new file beside target and renames it over target.
void copyIntoPlace(const std::string& source, const fs::path& target)
{
    Descriptor in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throwErrno(errno, "open " + source);

    ExclusiveFile copy(siblingPartName(target));
    std::vector<unsigned char> chunk(1 << 16);
    while (const std::size_t n = readSome(in.fd, chunk.data(), chunk.size(), source))
        copy.write(chunk.data(), n);
    // Synced before it takes the final name: a crash leaves the old file or
    // the whole new one, never a torn one.
    copy.commit(target.string());
}

} // namespace

fs::path getPrivateTempFolder()
{
    const fs::path folder = fs::temp_directory_path() / ("gravelume-" + std::to_string(::geteuid()));
    makePrivateFolder(folder, "temporary folder");
    return folder;
}

std::string makeTempFilePath(std::string_view suffix)
{
    checkSuffix(suffix);
    const fs::path folder = getPrivateTempFolder();
    // Identifiers do not repeat; the retry only covers a name someone made
    // on purpose.
    for (int attempt = 0;; ++attempt)
    {
        const std::string path = (folder / newName(suffix)).string();
        try
        {
            ExclusiveFile file(path);
            file.keep();
            return path;
        }
        catch (const std::system_error& e)
        {
            if (e.code() != std::errc::file_exists || attempt == 3)
                throw;
        }
    }
}

std::string newTempFilePath(std::string_view suffix)
{
    checkSuffix(suffix);
    return (getPrivateTempFolder() / newName(suffix)).string();
}

std::string writeTextToTempFile(std::string_view suffix, std::string_view text)
{
    ExclusiveFile file(newTempFilePath(suffix));
    file.write(text);
    file.keep();
    return file.getPath();
}

LocalDataRef moveTempFileIntoPlace(LocalDataTempRef& temp, const std::string& finalPath)
{
    if (!temp.path.empty())
    {
        const fs::path target(finalPath);
        if (target.has_parent_path())
            fs::create_directories(target.parent_path());

        std::error_code error;
        fs::rename(temp.path, target, error);
        if (error == std::errc::cross_device_link)
        {
            copyIntoPlace(temp.path, target);
            std::error_code ignored;
            if (!fs::remove(temp.path, ignored) && ignored)
                LOG_WARNING("Temporary file " << temp.path
                                              << " moved but not removed: " << ignored.message());
        }
        else if (error)
        {
            throw fs::filesystem_error("rename", temp.path, target, error);
        }
        temp.path.clear();
    }
    return LocalDataRef{finalPath};
}

} // namespace qdx::core

void LocalDataTempRef::removeTempFile()
{
    if (path.empty())
        return;
    std::filesystem::remove(path); // a file already gone is no error
    path.clear();
}

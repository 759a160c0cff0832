/*
 * Supplies the fallback answers of a loader that has no blob store and reads a local file into a
 * string. The blob methods ignore their arguments and return futures that have already failed, so
 * a derived loader overrides those it can serve. The file reader does its work before returning
 * and delivers its errors through the future too.
 */
#include "services/store/contentLoader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace
{
template <typename T> future::detail::Future<T> noBlobStore()
{
    auto [promise, future] = future::detail::makePromise<T>();
    promise.reject(std::make_exception_ptr(std::runtime_error("No blob store available")));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(future);
}
} // namespace

future::detail::Future<LocalDataRef> ContentLoader::fetchBlob(const std::string&)
{
    return noBlobStore<LocalDataRef>();
}

future::detail::Future<std::string> ContentLoader::loadTextForBlob(const std::string&)
{
    return noBlobStore<std::string>();
}

future::detail::Future<Blob> ContentLoader::createTextBlob(const std::string&, const std::string&,
                                                           const std::string&)
{
    return noBlobStore<Blob>();
}

future::detail::Future<std::string> readLocalDataText(const LocalDataRef& ref)
{
    auto [promise, future] = future::detail::makePromise<std::string>();
    try
    {
        const std::filesystem::path path(ref.path);
        std::ifstream in(path, std::ios::binary);
        // A folder opens as a stream on Linux but is no file.
        if (!in.is_open() || std::filesystem::is_directory(path))
            throw std::runtime_error("Failed to open file");
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // Refuses a large file before reading any of it; when the size cannot be determined, the
        // loop below enforces the limit alone.
        if (!ec && size > maxLocalDataTextBytes)
            throw std::runtime_error("File too large: " + ref.path);
        std::string text;
        if (!ec)
            text.reserve(static_cast<std::size_t>(size));
        char chunk[65536];
        // The last, partial chunk sets the fail state but still has bytes to keep: 70000 bytes
        // arrive as 65536, then 4464, and the next read gets 0 and ends the loop.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        {
            if (text.size() + static_cast<std::size_t>(in.gcount()) > maxLocalDataTextBytes)
                throw std::runtime_error("File too large: " + ref.path);
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
        }
        promise.resolve(std::move(text));
    }
    catch (...)
    {
        promise.reject(std::current_exception());
    }
    return std::move(future);
}

#pragma once

// A blob store over a real database, a real blob folder and, where a test
// needs one, the stand-in backend, with the helpers the store's tests share.

#include "services/store/blobStore.h"

#include "services/backend/backendAPI.h"

#include "support/backendStandin.h"
#include "support/errorText.h"
#include "support/logLines.h"
#include "support/testFiles.h"

#include "workerProcess.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace blobStoreTests
{
namespace fs = std::filesystem;
using nlohmann::json;
using testSupport::BackendStandin;
using testSupport::LogLines;
using namespace std::chrono_literals;

inline const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of "hello".
inline const std::string helloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The store with its record lookup in reach.
class TestStore : public BlobStore
{
public:
    using BlobStore::BlobStore;
    using BlobStore::downloadProgress;
    using BlobStore::fetchLookCount;
    using BlobStore::getBlob;
    using BlobStore::getBlobs;
    using BlobStore::uploadProgress;
};

inline std::shared_ptr<LocalDatabase> migratedDatabase(const std::string& path)
{
    auto database = std::make_shared<LocalDatabase>(path);
    database->runMigrations().wait();
    return database;
}

// The store of a worker process, made from the settings its parent passes (the
// database, the stand-in's address and token, the blob folder), and the hashes
// it is to work on. The client has reached the stand-in before the store starts.
struct WorkerStore
{
    static std::shared_ptr<backendAPI::BackendAPI> connectedBackend()
    {
        auto backend = std::make_shared<backendAPI::BackendAPI>(storeTest::workerSetting("GRAVELUME_BLOB_WORKER_URL"),
                                                                "GravelumeTest/1");
        backend->setAuthToken(storeTest::workerSetting("GRAVELUME_BLOB_WORKER_TOKEN"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!backend->isConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return backend;
    }

    static std::vector<std::string> listedHashes()
    {
        std::vector<std::string> hashes;
        std::istringstream list(storeTest::workerSetting("GRAVELUME_BLOB_WORKER_HASHES"));
        for (std::string hash; list >> hash;)
            hashes.push_back(hash);
        return hashes;
    }

    std::shared_ptr<LocalDatabase> database = migratedDatabase(storeTest::workerSetting("GRAVELUME_BLOB_WORKER_DB"));
    std::shared_ptr<backendAPI::BackendAPI> backend = connectedBackend();
    BlobStore store{database, backend, storeTest::workerSetting("GRAVELUME_BLOB_WORKER_ROOT")};
    std::vector<std::string> hashes = listedHashes();
};

// Nobody listens on port 1 of loopback: every request is refused at once.
inline const std::string nowhere = "http://127.0.0.1:1/api/v1";

// A database, a backend client and a store over a root folder of the test's
// own. Without a stand-in the client points nowhere and has no token, so it
// reports itself disconnected.
struct Rig
{
    explicit Rig(BackendStandin* standin = nullptr, bool withToken = true)
    {
        backend = std::make_shared<backendAPI::BackendAPI>(standin ? standin->baseUrl() : nowhere,
                                                           "GravelumeTest/1");
        if (standin != nullptr && withToken)
        {
            backend->setAuthToken(standin->createAccount("ann").token);
            // The token is set by a task of the client's queue.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!backend->isConnected() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
        }
        open();
    }

    void open() { store = std::make_unique<TestStore>(database, backend, root, publicKey); }

    // Writes bytes at a fresh reservation of the bucket.
    BlobStore::ReservedBlob reserveWith(const std::string& bytes, const std::string& bucket = "library")
    {
        auto reserved = store->reserveBlob(bucket);
        std::ofstream(reserved.tempPath, std::ios::binary) << bytes;
        return reserved;
    }

    Blob finalize(const std::string& bytes, const std::string& type = "application/json",
                  const std::string& bucket = "library")
    {
        return store->finalizeReservedBlob(reserveWith(bytes, bucket), type).wait();
    }

    std::optional<Blob> record(const std::string& hash) { return database->tryGetBlob(hash).wait(); }

    testSupport::TempFolder folder{"gravelume-blobstore"};
    std::string root = folder.file("blobs");
    std::shared_ptr<LocalDatabase> database = migratedDatabase(folder.file("gravelume.db"));
    std::shared_ptr<backendAPI::BackendAPI> backend;
    qdx::core::RsaPublicKey publicKey = qdx::core::builtInPublicKey(); // of the stores open() makes
    std::unique_ptr<TestStore> store;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Log lines without the "(file.cpp:<line>)" that ends each.
inline std::vector<std::string> linesOf(LogLines& log, const std::string& prefix)
{
    static const std::regex source(R"( \([A-Za-z]+\.cpp:\d+\)$)");
    std::vector<std::string> found;
    for (const auto& line : log.all())
        if (line.rfind(prefix, 0) == 0)
            found.push_back(std::regex_replace(line, source, ""));
    return found;
}

inline std::vector<std::string> filesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The requests that reached the stand-in's REST interface at this path.
inline std::size_t requestsTo(const BackendStandin& standin, const std::string& path)
{
    std::size_t count = 0;
    const auto log = standin.control("GET", "requests");
    for (const auto& entry : log.at("requests"))
        count += entry.at("path") == "/api/v1/" + path;
    return count;
}

// The stand-in's next fetch answers this JSON instead of looking anything up.
inline void answerNextFetchWith(const BackendStandin& standin, const json& blobs)
{
    const json reply = {{"blob", blobs},
                        {"libraryItem", json::array()},
                        {"libraryItemRevision", json::array()},
                        {"userLibraryRoot", json::array()},
                        {"userPublicInfo", json::array()}};
    standin.control("POST", "faults",
                    {{"path", "/api/v1/sync/bulk_fetch"}, {"status", 200}, {"body", reply.dump()}});
}

inline json blobJSON(const std::string& hash, const std::string& bucket)
{
    return {
        {"contentHash", hash}, {"bucketId", bucket}, {"contentType", "application/json"}, {"sizeBytes", 5}};
}

// Bytes whose damage at any offset changes the hash.
inline std::string blobBytes(int seed, std::size_t size = 20000)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7919 + (i >> 7)) & 0xFF);
    return bytes;
}

inline std::string toBase64(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3)
    {
        const unsigned v = (unsigned{static_cast<unsigned char>(bytes[i])} << 16) |
                           (unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k)
            base64 += alphabet[(v >> (6 * k)) & 63];
    }
    if (i < bytes.size())
    {
        unsigned v = unsigned{static_cast<unsigned char>(bytes[i])} << 16;
        if (i + 1 < bytes.size())
            v |= unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8;
        base64 += alphabet[(v >> 18) & 63];
        base64 += alphabet[(v >> 12) & 63];
        base64 += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        base64 += '=';
    }
    return base64;
}

// Stores blobs on the stand-in only (record and bytes), each with the extra
// fields given for it ("signed", "signatureData", ...); their hashes.
inline std::vector<std::string> seedRemote(const BackendStandin& standin, const std::vector<std::string>& contents,
                                           const std::vector<json>& extras = {})
{
    json blobs = json::array();
    for (std::size_t i = 0; i < contents.size(); ++i)
    {
        json blob = {{"bucketId", "library"},
                     {"contentType", "application/octet-stream"},
                     {"dataBase64", toBase64(contents[i])}};
        if (i < extras.size())
            blob.update(extras[i]);
        blobs.push_back(blob);
    }
    std::vector<std::string> hashes;
    const auto reply = standin.control("POST", "seed", {{"blob", blobs}});
    for (const auto& seeded : reply.at("blob"))
        hashes.push_back(seeded.at("contentHash"));
    return hashes;
}

inline void addFault(const BackendStandin& standin, json rule)
{
    standin.control("POST", "faults", rule);
}

// The downloads of blob bodies that reached the stand-in.
inline std::size_t downloadRequests(const BackendStandin& standin)
{
    std::size_t count = 0;
    const auto log = standin.control("GET", "requests");
    for (const auto& entry : log.at("requests"))
        count += entry.at("method") == "GET" &&
                 entry.at("path").get<std::string>().rfind("/api/v1/blobs/data/", 0) == 0;
    return count;
}

// What a blob folder holds that it must not: files under a hash name whose
// bytes hash to something else, and files that are not finished blobs
// (temporary and download files). known: files already found sound, by path
// and size, which are not hashed again (a blob file is never rewritten).
struct FolderCheck
{
    std::vector<std::string> wrongFiles;
    std::vector<std::string> leftovers;
};

inline FolderCheck checkBlobFolder(const std::string& root, std::map<std::string, std::uintmax_t>* known = nullptr)
{
    FolderCheck found;
    std::error_code ignored;
    for (const auto& bucket : fs::directory_iterator(root, ignored))
        for (const auto& file : fs::directory_iterator(bucket.path(), ignored))
        {
            const auto name = file.path().filename().string();
            const auto path = file.path().string();
            if (name.size() != 64 + 5 || name.compare(64, 5, ".blob") != 0)
            {
                found.leftovers.push_back(path);
                continue;
            }
            const auto size = fs::file_size(file.path(), ignored);
            if (known != nullptr && known->count(path) != 0 && known->at(path) == size)
                continue;
            if (computeFileHash(path).first != name.substr(0, 64))
                found.wrongFiles.push_back(path);
            else if (known != nullptr)
                (*known)[path] = size;
        }
    return found;
}

} // namespace blobStoreTests

#pragma once

// One user's library for the library's benchmarks: ann logged in to a
// stand-in backend, with a database file and blob folder of her own and a
// library service (of the benchmark's own subclass where it needs protected
// members) over them.

#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/library/library.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/libraryFixture.h"
#include "support/testFiles.h"

#include <chrono>
#include <memory>
#include <string>

namespace libraryBench
{
using Clock = std::chrono::steady_clock;

inline double msOf(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A database file with every migration run.
inline std::shared_ptr<LocalDatabase> migrated(const std::string& path)
{
    auto database = std::make_shared<LocalDatabase>(path);
    database->runMigrations().wait();
    return database;
}

template <typename LibraryType = Library> struct LibraryBenchRig
{
    LibraryBenchRig()
    {
        database->runMigrations().wait();
        users->refreshUserAuth().wait();
        users->logIn("ann", "secret", "").wait();
        library = std::make_unique<LibraryType>(database, api, contentLoader, users, blobStore);
    }

    qdx::core::UUID ann() const { return qdx::core::parseUUID(account.id); }

    // The tree written as ann's library, then loaded.
    void store(const testSupport::LibraryFixture& tree)
    {
        built = tree.build();
        testSupport::writeLibraryLocally(built, *database, *blobStore);
        library->checkUser().wait();
    }

    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account account = standin.createAccount("ann");
    testSupport::TempFolder folder{"gravelume-bench"};
    std::shared_ptr<LocalDatabase> database = std::make_shared<LocalDatabase>(folder.file("gravelume.db"));
    std::shared_ptr<backendAPI::BackendAPI> api =
        std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeClient/v2.3.1");
    std::shared_ptr<UserManager> users =
        std::make_shared<UserManager>(database, api, TokenProtection(folder.path / "keys"));
    std::shared_ptr<BlobStore> blobStore = std::make_shared<BlobStore>(database, api, folder.file("blobs"));
    std::shared_ptr<LocalContentLoader> contentLoader = std::make_shared<LocalContentLoader>(database, blobStore);
    std::unique_ptr<LibraryType> library;
    testSupport::BuiltLibrary built;
};
} // namespace libraryBench

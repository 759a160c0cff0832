#pragma once

// The capture queue over a real database, a real blob store and the stand-in
// backend, with "ann" logged in and both of the manager's clocks in the
// test's hands.

#include "services/account/tokenProtection.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/store/blobStore.h"
#include "services/store/captureJob.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/errorText.h"
#include "support/logLines.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace captureQueueTests
{
using namespace std::chrono_literals;
using backendAPI::RemoteCaptureJobState;
using qdx::core::DateTime;
using qdx::core::UUID;
using JobStatus = CaptureQueueManager::JobStatus;

// The triggers a manager pulled, counted by its trigger observer. Shared with
// the observer, so a sync its worker pulls while the manager goes still counts
// into live memory.
struct TriggerCounts
{
    std::atomic<int> syncs{0};
    std::atomic<int> updates{0};
};

// The manager with its task posting and its pulled triggers in reach.
class TestManager : public CaptureQueueManager
{
public:
    using CaptureQueueManager::addTransactionTask;
    using CaptureQueueManager::mutateJob;

    TestManager(std::shared_ptr<BlobStore> blobStore_, std::shared_ptr<backendAPI::BackendAPI> backend_,
                std::shared_ptr<LocalDatabase> database_, std::shared_ptr<UserManager> userManager_,
                qdx::core::IntervalTimer::Clock timerClock = {}, WallClock wallClock_ = {},
                std::shared_ptr<TriggerCounts> counts = std::make_shared<TriggerCounts>())
        : CaptureQueueManager(std::move(blobStore_), std::move(backend_), std::move(database_),
                              std::move(userManager_), std::move(timerClock), std::move(wallClock_),
                              [counts](Trigger trigger)
                              { ++(trigger == Trigger::Sync ? counts->syncs : counts->updates); }),
          triggers(counts)
    {
    }

    int syncsTriggered() const { return triggers->syncs.load(); }
    int updatesTriggered() const { return triggers->updates.load(); }

    // Returns once every task queued so far has run, and so has the one that
    // each may have queued behind itself (a synchronisation).
    void drain()
    {
        addTransactionTask([] {}).wait();
        addTransactionTask([] {}).wait();
    }

private:
    std::shared_ptr<TriggerCounts> triggers;
};

inline UUID idOf(std::uint8_t n)
{
    UUID::Bytes bytes{};
    bytes[0] = 0x01;
    bytes[6] = 0x70; // version 7, so the backend takes it as an identifier
    bytes[8] = 0x80;
    bytes[15] = n;
    return UUID(bytes);
}

inline CaptureParameters parametersNamed(const std::string& name,
                                         CaptureParameters::Type type = CaptureParameters::Type::AmpAndCab)
{
    CaptureParameters parameters;
    parameters.type = type;
    parameters.inputSignalVersion = "v0_4";
    parameters.metadata.name = name;
    parameters.metadata.settings = {{"Gain", "7"}};
    return parameters;
}

inline std::string hashOf(char c)
{
    return std::string(64, c);
}

struct Rig
{
    Rig()
    {
        const auto loggedIn = users->logIn("ann", "pw-ann", "").wait();
        if (!loggedIn)
            throw std::runtime_error("ann could not log in to the stand-in");
        user = *loggedIn;
        manager = make();
    }

    std::unique_ptr<TestManager> make()
    {
        return std::make_unique<TestManager>(
            store, backend, database, users, [this] { return steadyNs.load(); }, [this] { return wallMs.load(); });
    }

    // A job of ann's as the queue would have stored it, with the given state.
    CaptureJob job(std::uint8_t n, RemoteCaptureJobState state = RemoteCaptureJobState::PROCESSING,
                   std::int64_t createdAt = 1'000'000) const
    {
        CaptureJob job;
        job.id = idOf(n);
        job.createdBy = user;
        job.updatedBy = user;
        job.createdAt = DateTime{createdAt};
        job.updatedAt = DateTime{createdAt};
        job.parameters = captureParametersToText(parametersNamed("Job " + std::to_string(n)));
        job.inputBlobHash = hashOf('a');
        job.state = state;
        return job;
    }

    CaptureJob store_(const CaptureJob& job) { return database->createOrUpdateCaptureJob(job).wait(); }
    std::optional<CaptureJob> row(const UUID& id) { return database->getCaptureJob(id).wait(); }

    // The job on the backend too, as the backend holds it.
    void createRemote(const CaptureJob& job)
    {
        backend
            ->createCaptureJob({job.id, 0, job.createdBy, job.updatedBy, job.createdAt, job.updatedAt, job.parameters,
                                job.inputBlobHash, RemoteCaptureJobState::QUEUED, job.hidden, job.cancelled})
            .wait();
    }
    void setRemote(const UUID& id, const nlohmann::json& changes)
    {
        standin.control("POST", "jobs/" + id.toString(), changes);
    }
    nlohmann::json remoteJob(const UUID& id)
    {
        const auto records = standin.control("GET", "records");
        for (const auto& job : records.at("jobs"))
            if (job.at("id") == id.toString())
                return job;
        return nullptr;
    }

    // Requests that reached /api/v1/<path> with this method. The stand-in
    // logs a request once its reply has gone out, so a client may have it a
    // moment before: this waits up to 5 s for `expected` of them.
    std::size_t requests(const std::string& method, const std::string& path, std::size_t expected = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::size_t count = countRequests(method, path);
        while (count < expected && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(10ms);
            count = countRequests(method, path);
        }
        return count;
    }
    std::size_t countRequests(const std::string& method, const std::string& path)
    {
        std::size_t count = 0;
        const auto log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            count += entry.at("method") == method && entry.at("path") == "/api/v1/" + path;
        return count;
    }

    // A blob held here, recorded and with its file; its hash.
    std::string localBlob(const std::string& bytes, const std::string& bucket = "captureResult")
    {
        auto reserved = store->reserveBlob(bucket);
        std::ofstream(reserved.tempPath, std::ios::binary) << bytes;
        return store->finalizeReservedBlob(std::move(reserved), "application/octet-stream").wait().contentHash;
    }

    // A transfer entry at this fraction that no pump is told about, so it
    // stays as it is.
    void transfer(bool upload, const std::string& hash, float fraction)
    {
        std::lock_guard lock(store->mutex());
        auto& entry = upload ? store->findOrAddUpload(hash) : store->findOrAddDownload(hash);
        entry.progress = fraction;
    }

    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account ann = standin.createAccount("ann", "pw-ann");
    testSupport::TempFolder folder{"gravelume-capture"};
    std::shared_ptr<LocalDatabase> database = [this]
    {
        auto made = std::make_shared<LocalDatabase>(folder.file("gravelume.db"));
        made->runMigrations().wait();
        return made;
    }();
    std::shared_ptr<backendAPI::BackendAPI> backend =
        std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeTest/1");
    std::shared_ptr<BlobStore> store = std::make_shared<BlobStore>(database, backend, folder.file("blobs"));
    std::shared_ptr<UserManager> users =
        std::make_shared<UserManager>(database, backend, TokenProtection(folder.path / "keys"));
    UUID user;
    std::atomic<std::int64_t> steadyNs{0};
    std::atomic<std::int64_t> wallMs{1'700'000'000'000};
    std::unique_ptr<TestManager> manager; // first to go
};

} // namespace captureQueueTests

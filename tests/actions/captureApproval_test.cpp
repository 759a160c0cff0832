#include "actions/captureApproval.h"

#include "support/backendStandin.h"
#include "support/editorHost.h"
#include "support/factoryLibrary.h"
#include "support/libraryFixture.h"
#include "support/logLines.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "core/platform.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/store/blobStore.h"
#include "services/store/captureJob.h"
#include "services/store/localDatabase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace captureApproval_test
{
using editorTest::EditorHost;
using qdx::core::UUID;
namespace fs = std::filesystem;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

struct DataFolderScope
{
    explicit DataFolderScope(const fs::path& folder) { qdx::core::setDataFolderOverride(folder); }
    ~DataFolderScope() { qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder()); }
};

// Ann's editor on a new installation: her session is stored, and her first
// start takes the factory library as her own (or, without it, a root with
// no system folders). Her trained job's model is in the local blob store.
class ApprovalHost
{
public:
    explicit ApprovalHost(bool withUserCaptureFolder = true)
    {
        // Without the factory library a new user's root has no system folders.
        if (withUserCaptureFolder)
            testSupport::seedLibrary(
                testSupport::factoryLibrary(qdx::core::parseUUID(factoryAccount.id)).build(), standin,
                {.userRoot = false});
        servicesTest::seedSession(folder.path / "data", ann.id, "ann", ann.token);
        data.emplace(folder.path / "data");
        host.emplace();
        host->open();
        container = host->services().globalServices;
        global().library->resolveSystemPath({}).wait(); // the first start's sync has run
        user = qdx::core::parseUUID(ann.id);
    }
    // The container ends once the last chain lets go of it: the next host
    // must not find it still serving this host's folder.
    ~ApprovalHost()
    {
        host.reset();
        EXPECT_TRUE(testSupport::pumpUntil([&] { return container.expired(); }, 10000));
        data.reset();
    }

    GlobalServices& global() { return host->global(); }

    void dispatch(const ComparableAny& record)
    {
        host->editor->dispatchExternalAction(record);
        ASSERT_TRUE(host->pumpUntilRendered());
    }

    // A job of ann's; ready when it has a model, which is then in the local store.
    CaptureJob storeJob(std::uint8_t n, bool trained)
    {
        CaptureJob job;
        UUID::Bytes bytes{};
        bytes[0] = 0x01;
        bytes[6] = 0x70;
        bytes[8] = 0x80;
        bytes[15] = n;
        job.id = UUID(bytes);
        job.createdBy = job.updatedBy = user;
        job.createdAt = job.updatedAt = qdx::core::DateTime{1'000'000};
        CaptureParameters parameters;
        parameters.type = CaptureParameters::Type::Amp;
        parameters.inputSignalVersion = "v0_4";
        parameters.metadata.name = "Job " + std::to_string(n);
        job.parameters = captureParametersToText(parameters);
        job.inputBlobHash = std::string(64, 'a');
        job.state = backendAPI::RemoteCaptureJobState::PROCESSING;
        if (trained)
        {
            auto reserved = global().blobStore->reserveBlob("captureResult");
            std::ofstream(reserved.tempPath, std::ios::binary) << "model of job " << int(n);
            job.outputBlobHash =
                global().blobStore->finalizeReservedBlob(std::move(reserved), "application/octet-stream").wait()
                    .contentHash;
            job.state = backendAPI::RemoteCaptureJobState::COMPLETE;
        }
        return global().localDatabase->createOrUpdateCaptureJob(job).wait();
    }

    bool listed(const UUID& job)
    {
        const auto row = global().localDatabase->getCaptureJob(job).wait();
        return row && !row->hidden;
    }

    // The entries of ann's capture folder, loaded.
    std::vector<LibraryEntry> userCaptures()
    {
        const LibraryPath path = global().library->getDefaultPathForCaptures(true).wait();
        const LibraryEntry folderEntry = global().library->getEntryForPath(path, true).wait();
        return std::vector<LibraryEntry>(folderEntry.children.begin(), folderEntry.children.end());
    }

    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account ann = standin.createAccount("ann");
    testSupport::BackendStandin::Account factoryAccount =
        standin.createAccount(testSupport::factoryAccountName, testSupport::factoryAccountPassword);
    testSupport::ScopedEnvironment origin{"GRAVELUME_BACKEND_ORIGIN", standin.origin()};
    testSupport::TempFolder folder{"gravelume-capture-approval"};
    std::optional<DataFolderScope> data;
    std::optional<EditorHost> host;
    std::weak_ptr<GlobalServices> container;
    UUID user;
};

std::vector<std::string> shown(testSupport::LogLines& log)
{
    return editorTest::shownErrors(log.all());
}

LibraryItemRevision::Metadata reviewed()
{
    LibraryItemRevision::Metadata metadata;
    metadata.description = "Plexi, bright channel";
    metadata.tags = std::vector<std::string>{"ampCapture"};
    return metadata;
}

// A trained job becomes one unpublished Capture item at the end of the
// user's capture folder, named and described as reviewed, holding the
// model; then the job leaves the queue and the item is uploaded.
TEST(CaptureApproval, ATrainedJobBecomesOneCaptureItemAtTheEndOfTheUsersFolderAndIsUploaded)
{
    ApprovalHost approval;
    const CaptureJob job = approval.storeJob(1, true);
    const std::size_t entriesBefore = approval.userCaptures().size();
    const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    testSupport::LogLines log;
    approval.dispatch(ComparableAny(appActions::ApproveCapture{job.id, "Plexi 1968", reviewed()}));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !approval.listed(job.id); }, 10000));

    const std::vector<LibraryEntry> entries = approval.userCaptures();
    ASSERT_EQ(entries.size(), entriesBefore + 1);
    const LibraryEntry& added = entries.back();
    EXPECT_EQ(added.type, LibraryItem::Type::Capture);
    EXPECT_EQ(added.name, "Plexi 1968");
    EXPECT_FALSE(added.published);
    const LibraryItem item = approval.global().localDatabase->getLibraryItem(added.itemId).wait();
    const LibraryItemRevision revision =
        approval.global().localDatabase->getLibraryItemRevision(added.revisionId).wait();
    EXPECT_EQ(item.type, LibraryItem::Type::Capture);
    EXPECT_FALSE(item.hidden);
    EXPECT_EQ(item.createdBy, approval.user);
    EXPECT_EQ(revision.item, item.id);
    EXPECT_EQ(revision.dataHash, *job.outputBlobHash);
    EXPECT_EQ(revision.dataSchemaVersion, 1);
    EXPECT_FALSE(revision.published);
    EXPECT_EQ(revision.metadata, std::optional(reviewed()));
    EXPECT_TRUE(revision.references.empty());

    // One instant for both records; the item's identifier drawn first.
    EXPECT_GE(item.createdAt.milliseconds, before);
    for (const qdx::core::DateTime& time : {item.updatedAt, revision.createdAt, revision.updatedAt})
        EXPECT_EQ(time, item.createdAt);
    EXPECT_LT(item.id, revision.id) << "time-ordered identifiers: the item's first";

    // Uploaded: the backend holds the item, its revision and the model.
    ASSERT_TRUE(testSupport::pumpUntil(
        [&]
        {
            const auto records = approval.standin.control("GET", "records").dump();
            return records.find(revision.id.toString()) != std::string::npos &&
                   records.find(*job.outputBlobHash) != std::string::npos;
        },
        10000));
    EXPECT_TRUE(shown(log).empty());
}

// Offline, nothing starts; a job not trained yet and a missing capture
// folder end the chain with their text, and the job stays listed.
TEST(CaptureApproval, OfflineUntrainedOrWithoutTheUserFolderNothingIsApproved)
{
    {
        SCOPED_TRACE("offline");
        ApprovalHost approval;
        const CaptureJob job = approval.storeJob(2, true);
        const std::size_t entriesBefore = approval.userCaptures().size();
        approval.standin.stop();
        approval.global().backendAPI->getCurrentUser().then([](auto&&) {}).catchError([](auto) {});
        ASSERT_TRUE(testSupport::pumpUntil([&] { return !approval.global().backendAPI->isConnected(); }, 10000));
        testSupport::LogLines log;
        approval.dispatch(ComparableAny(appActions::ApproveCapture{job.id, "Offline", std::nullopt}));
        testSupport::pumpMessages(200);
        EXPECT_EQ(shown(log), std::vector<std::string>{"You must be online to approve Quillet snapshots"});
        EXPECT_TRUE(approval.listed(job.id));
        EXPECT_EQ(approval.userCaptures().size(), entriesBefore);
    }
    {
        SCOPED_TRACE("not trained");
        ApprovalHost approval;
        const CaptureJob job = approval.storeJob(3, false);
        const std::size_t entriesBefore = approval.userCaptures().size();
        testSupport::LogLines log;
        approval.dispatch(ComparableAny(appActions::ApproveCapture{job.id, "Early", std::nullopt}));
        ASSERT_TRUE(testSupport::pumpUntil([&] { return !shown(log).empty(); }));
        EXPECT_EQ(shown(log), std::vector<std::string>{"Capture result is not ready."});
        EXPECT_TRUE(approval.listed(job.id));
        EXPECT_EQ(approval.userCaptures().size(), entriesBefore);
    }
    {
        SCOPED_TRACE("no user capture folder");
        ApprovalHost approval(false);
        const CaptureJob job = approval.storeJob(4, true);
        testSupport::LogLines log;
        approval.dispatch(ComparableAny(appActions::ApproveCapture{job.id, "Homeless", std::nullopt}));
        ASSERT_TRUE(testSupport::pumpUntil([&] { return !shown(log).empty(); }, 10000));
        EXPECT_EQ(shown(log), std::vector<std::string>{"User Quillet folder not found"});
        EXPECT_TRUE(approval.listed(job.id));
    }
}

} // namespace captureApproval_test

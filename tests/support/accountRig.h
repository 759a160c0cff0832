#pragma once

// For the tests of logging in and out through the editor: a stand-in backend
// with two accounts (ann and bob) and, unless asked otherwise, the factory
// library that every user's library starts from; and an editor on a new
// installation (a data folder of its own, nobody logged in) that speaks to
// it. Starting the stand-in takes a while, so a suite shares one world; each
// case opens one host.

#include "support/backendStandin.h"
#include "support/editorHost.h"
#include "support/factoryLibrary.h"
#include "support/libraryFixture.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "core/platform.h"
#include "core/uuid.h"
#include "services/account/userManager.h"
#include "services/library/startupSync.h"
#include "services/services.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/comparableAny.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace editorTest
{

class AccountWorld
{
public:
    static constexpr const char* annPassword = "ann-Pw-7f3c91";
    static constexpr const char* bobPassword = "bob-Pw-2d8e44";

    // What the stand-in holds as the factory library.
    enum class Factory
    {
        full,
        withoutDefaultPreset, // its preset folders, but no item named as the default preset
        none,                 // nothing: a log-in's start-up sync then fails
    };

    explicit AccountWorld(Factory factoryLibrary = Factory::full)
    {
        if (factoryLibrary != Factory::none)
        {
            const auto owner = qdx::core::parseUUID(
                standin.createAccount(testSupport::factoryAccountName, testSupport::factoryAccountPassword).id);
            if (factoryLibrary == Factory::full)
                factory = testSupport::factoryLibrary(owner).build();
            else
            {
                testSupport::LibraryFixture tree(owner, /*seed*/ 0xfac8, "Root");
                tree.setRootRevisionId(factoryRootRevisionId);
                const auto presets = tree.addFolder(tree.root(), "Presets",
                                                    {.systemName = "presets", .isProtected = true});
                tree.addFolder(presets, "Factory Presets", {.systemName = "factoryPresets", .isProtected = true});
                factory = tree.build();
            }
            testSupport::seedLibrary(factory, standin, {.userRoot = false});
        }
        ann = qdx::core::parseUUID(standin.createAccount("ann", annPassword).id);
        bob = qdx::core::parseUUID(standin.createAccount("bob", bobPassword).id);
    }

    // The paths of the requests the stand-in has had, in order.
    std::vector<std::string> requestPaths() const
    {
        std::vector<std::string> paths;
        const nlohmann::json log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            paths.push_back(entry.at("path").get<std::string>());
        return paths;
    }

    testSupport::BackendStandin standin;
    testSupport::BuiltLibrary factory;
    qdx::core::UUID ann;
    qdx::core::UUID bob;
};

// An editor (in a window when asked) on a new installation, its backend the
// world's stand-in. Its container is gone when the host is: the next host
// starts on its own folder.
class AccountHost
{
public:
    explicit AccountHost(AccountWorld& world, bool inWindow = false)
        : origin("GRAVELUME_BACKEND_ORIGIN", world.standin.origin()), data(folder.path / "data")
    {
        host.open(inWindow);
        container = host.services().globalServices;
    }
    ~AccountHost()
    {
        host.close();
        host.processor.reset();
        EXPECT_TRUE(testSupport::pumpUntil([&] { return container.expired(); }, 10000));
    }
    AccountHost(const AccountHost&) = delete;
    AccountHost& operator=(const AccountHost&) = delete;

    GravelumePluginEditor& editor() { return *host.editor; }
    GlobalServices& global() { return host.global(); }
    UserManager::Status status() { return global().userManager->getStatus(); }

    template <typename K> void dispatch(const K& record) { host.editor->dispatchExternalAction(ComparableAny(record)); }

    // The records of kind K the dispatcher handled, in order.
    template <typename K> std::vector<K> handled() const
    {
        std::vector<K> found;
        for (const auto& record : host.dispatchLog)
            if (const K* typed = std::any_cast<K>(&record.value))
                found.push_back(*typed);
        return found;
    }

private:
    struct DataFolderScope
    {
        explicit DataFolderScope(const std::filesystem::path& path) { qdx::core::setDataFolderOverride(path); }
        ~DataFolderScope()
        {
            qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
        }
    };

    testSupport::TempFolder folder{"gravelume-account"};
    testSupport::ScopedEnvironment origin;
    DataFolderScope data;

public:
    EditorHost host;

private:
    std::weak_ptr<GlobalServices> container;
};

} // namespace editorTest

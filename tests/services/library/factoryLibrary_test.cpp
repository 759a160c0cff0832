#include "libraryRig.h"

#include "common/emptyLibrary.h"
#include "core/logging.h"
#include "services/library/startupSync.h"
#include "services/signalFlow/effectBlock.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "support/factoryLibrary.h"
#include "support/libraryFixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace factoryLibraryTest
{
using namespace libraryTest;
using Names = std::vector<std::string>;
using Type = LibraryItem::Type;

// GRAVELUME_BINARY_DIR has to be a string literal, since it is joined to the rest at compile time.
// The program must have been built there before these tests run.
const std::string program = GRAVELUME_BINARY_DIR "/tools/gravelume-factory-library";

// The library with the default folder of an item in reach.
class FactoryTestLibrary : public TestLibrary
{
public:
    using TestLibrary::TestLibrary;

    // Runs defaultFolderForItem as a queued operation of the library and waits for it. The lambda
    // refers to both arguments, which is valid because the caller stays blocked until the result
    // is there.
    std::optional<LibraryPath> defaultFolderOf(const LibraryItem& item, const LibraryItemRevision& revision)
    {
        return enqueueOperation([&] { return defaultFolderForItem(item, revision); }).wait();
    }
};

// Every node of the tree, each folder with its children loaded, root first.
std::vector<LibraryEntry> everyEntry(Library& library)
{
    // The vector is both the result and the queue of a breadth-first walk: folders appended at the
    // end are reached later by the same index, and the loop ends when it catches up.
    std::vector<LibraryEntry> entries{library.getEntryForPath({}, true).wait()};
    for (std::size_t next = 0; next < entries.size(); ++next)
    {
        // A copy on purpose: push_back may move the vector's storage, and a reference to the
        // children of entries[next] would then be dangling.
        const auto children = entries[next].children;
        // A folder is fetched again by its path to get its own children loaded. Other entries are
        // taken as their parent lists them.
        for (const auto& child : children)
            entries.push_back(child.type == Type::Folder ? library.getEntryForPath(child.path, true).wait()
                                                         : child);
    }
    return entries;
}

// Every system name path the library looks up, from the root down.
const std::vector<Names> systemPaths{
    {"presets"},
    {"presets", "userPresets"},
    {"presets", "factoryPresets"},
    {"presets", "factoryPresets", "defaultPreset"},
    {"captures"},
    {"captures", "userCaptures"},
    {"cabs"},
    {"cabs", "userCabs"},
    {"amps"},
    {"fx"},
    {"fx", "drive"},
    {"fx", "dynamics"},
    {"fx", "eq"},
    {"fx", "delay"},
    {"fx", "modulation"},
    {"fx", "filter"},
    {"fx", "pitch"},
    {"fx", "other"},
    {"fx", "reverb"},
    {"fx", "reverb", "userReverb"},
};

// What one run of the developer program left behind.
struct RunResult
{
    // Stays at -1 when the program did not exit by itself, for example when a signal ended it, so
    // it cannot be mistaken for an exit code of the program.
    int status = -1;
    std::vector<std::string> lines; // standard error
};

// The developer program with these arguments and GRAVELUME_BACKEND_ORIGIN
// set to origin (unset when none).
RunResult runProgram(const std::vector<std::string>& arguments, const std::optional<std::string>& origin)
{
    // Holds the file that standard error is sent to, so it has to exist until that file has been
    // read.
    testSupport::TempFolder folder("gravelume-factory-program");
    std::string command =
        origin ? "GRAVELUME_BACKEND_ORIGIN='" + *origin + "'" : "unset GRAVELUME_BACKEND_ORIGIN;";
    // The shell takes what stands between single quotes literally, so spaces need no further care,
    // but the origin and the arguments must not contain a single quote themselves.
    command += " '" + program + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    // Standard output is thrown away. Messages the tests look at have to come through standard
    // error.
    command += " > /dev/null 2> '" + folder.file("stderr.txt") + "'";
    const int raw = std::system(command.c_str());
    RunResult result;
    // std::system gives a wait status, not the exit code itself, so the code has to be unpacked
    // before it can be compared with 0, 1 or 2.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(folder.file("stderr.txt"));
    // A line starting with "JUCE v" is the framework's own greeting. Leaving it out lets the tests
    // expect exactly one line from the program.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("JUCE v", 0) != 0)
            result.lines.push_back(line);
    return result;
}

// For failure messages: one reported line per row, and empty text when there are none.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

//==============================================================================
// The factory library as the factory account's own local library.
struct FactoryRig : LibraryRig
{
    // The members below are initialised before this body runs, so the library already exists when
    // the account logs in and the data is written. checkUser comes last, when both the user and
    // the stored root are there to be found.
    FactoryRig()
    {
        // The account is created with a fixed id, because the built items and revisions name that
        // id as their creator. With another id they would count as somebody else's.
        account.standin.control("POST", "accounts",
                                {{"username", testSupport::factoryAccountName},
                                 {"password", testSupport::factoryAccountPassword},
                                 {"id", testSupport::factoryAccountId.toString()}});
        // EXPECT rather than ASSERT, as GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(
            users->logIn(testSupport::factoryAccountName, testSupport::factoryAccountPassword, "").wait(),
            testSupport::factoryAccountId);
        testSupport::writeLibraryLocally(built, *account.database, *blobStore);
        library->checkUser().wait();
    }

    testSupport::BuiltLibrary built = testSupport::factoryLibrary().build();
    // The clock reads nowNs at each call, so changing it changes the time the library sees. The
    // lambda holds this, so the rig must not be moved. Being the last member, the library is
    // destroyed before the database and stores of the base.
    std::unique_ptr<FactoryTestLibrary> library = std::make_unique<FactoryTestLibrary>(
        account.database, account.api, contentLoader, users, blobStore, [this] { return nowNs.load(); });
};

TEST(FactoryLibrary, EverySystemFolderIsThereProtectedAndUnderItsSystemName)
{
    FactoryRig rig;
    auto& library = *rig.library;
    const auto root = library.getState().root;
    ASSERT_TRUE(root);
    EXPECT_EQ(root->revisionId, factoryRootRevisionId);
    EXPECT_EQ(root->name, "Root");

    for (const auto& names : systemPaths)
    {
        SCOPED_TRACE(names.back());
        // Turns a chain of system names into a path of keys, one name per level, and gives nothing
        // when a name on the way is missing.
        const auto path = library.resolveSystemPath(names).wait();
        ASSERT_TRUE(path);
        const auto entry = library.getEntryForPath(*path, false).wait();
        EXPECT_EQ(entry.systemName, names.back());
        EXPECT_TRUE(entry.isProtected);
        // defaultPreset is the one name in the table that marks a preset; the others are folders.
        EXPECT_EQ(entry.type, names.back() == "defaultPreset" ? Type::Preset : Type::Folder);
    }

    // Every folder is a system folder, nothing failed to load, the factory
    // account made every revision, and every item carries its category.
    const auto entries = everyEntry(library);
    // The tree has to hold as many entries as nodes were built. A node that was built but not
    // linked into a folder would make the walk come out short.
    EXPECT_EQ(entries.size(), rig.built.nodes.size());
    std::set<Type> types;
    for (const auto& entry : entries)
    {
        SCOPED_TRACE(entry.name);
        EXPECT_FALSE(entry.loadFailed);
        EXPECT_FALSE(entry.notOwnedByUser);
        if (entry.type == Type::Folder)
        {
            EXPECT_TRUE(entry.systemName && entry.isProtected);
        }
        else if (entry.type != Type::Root)
        {
            EXPECT_TRUE(entry.category && !entry.category->empty());
        }
        types.insert(entry.type);
    }
    // Comparing whole sets checks two things at once: each of these types occurs at least once,
    // and no other type does.
    EXPECT_EQ(types, (std::set<Type>{Type::Root, Type::Folder, Type::Preset, Type::Capture, Type::CabIR,
                                     Type::ReverbIR, Type::AmpModel, Type::FXBlock, Type::NAMModel}));
    // Looks at the built records rather than the tree, as an item and its revision each carry a
    // creator of their own.
    for (const auto& node : rig.built.nodes)
    {
        EXPECT_EQ(node.item.createdBy, testSupport::factoryAccountId) << node.revision.name;
        EXPECT_EQ(node.revision.createdBy, testSupport::factoryAccountId) << node.revision.name;
    }
}

TEST(FactoryLibrary, EveryDefaultLocationResolvesAndEveryItemLiesWhereItsCategoryLeads)
{
    FactoryRig rig;
    auto& library = *rig.library;
    // Throws for a name that cannot be resolved instead of giving an empty path, which would stand
    // for the root. A missing folder thus ends the test with its name.
    const auto at = [&](const Names& names)
    {
        const auto path = library.resolveSystemPath(names).wait();
        if (!path)
            throw std::runtime_error("no system path " + names.back());
        return *path;
    };

    struct Case
    {
        std::string name;
        // Called later, in the loop over the cases, so that a failure is reported under the name
        // of its case.
        std::function<std::optional<LibraryPath>()> call;
        Names expected;
    };
    std::vector<Case> cases{
        {"presets", [&] { return library.getDefaultPathForPresets(false).wait(); }, {"presets"}},
        {"user presets",
         [&] { return library.getDefaultPathForPresets(true).wait(); },
         {"presets", "userPresets"}},
        {"captures", [&] { return library.getDefaultPathForCaptures(false).wait(); }, {"captures"}},
        {"user captures",
         [&] { return library.getDefaultPathForCaptures(true).wait(); },
         {"captures", "userCaptures"}},
        {"cab, user",
         [&] { return library.getDefaultPathForCategory("cab", true).wait(); },
         {"cabs", "userCabs"}},
        {"cab", [&] { return library.getDefaultPathForCategory("cab", false).wait(); }, {"cabs"}},
        {"amp", [&] { return library.getDefaultPathForCategory("amp", false).wait(); }, {"amps"}},
    };
    // Each category leads to a folder below fx, so "boost" expects fx/drive and "fuzz" expects
    // fx/other. The lambda copies the category, since the loop variable is gone by the time the
    // case is run.
    for (const auto& [category, folder] : std::map<std::string, std::string>{{"boost", "drive"},
                                                                             {"gate", "dynamics"},
                                                                             {"eq", "eq"},
                                                                             {"delay", "delay"},
                                                                             {"chorus", "modulation"},
                                                                             {"wah", "filter"},
                                                                             {"pitch", "pitch"},
                                                                             {"fuzz", "other"},
                                                                             {"reverb", "reverb"}})
        cases.push_back({category,
                         [&, category] { return library.getDefaultPathForCategory(category, false).wait(); },
                         {"fx", folder}});
    // An item without a category goes to the user folder of its type.
    for (const auto& [type, names] :
         std::vector<std::pair<Type, Names>>{{Type::Preset, {"presets", "userPresets"}},
                                             {Type::Capture, {"captures", "userCaptures"}},
                                             {Type::NAMModel, {"captures", "userCaptures"}},
                                             {Type::CabIR, {"cabs", "userCabs"}},
                                             {Type::ReverbIR, {"fx", "reverb", "userReverb"}}})
    {
        LibraryItem item;
        item.type = type;
        // The item is captured by value, as the local one ends with this round of the loop while
        // the lambda is called afterwards.
        cases.push_back({"an untagged item of type " + std::to_string(static_cast<int>(type)),
                         [&, item] { return rig.library->defaultFolderOf(item, LibraryItemRevision{}); },
                         names});
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Compared as optionals, so a lookup that finds no folder fails here with a normal message
        // instead of an access to an empty value.
        EXPECT_EQ(c.call(), std::optional(at(c.expected)));
    }

    // The factory's own items: presets among the factory presets, everything
    // else in the shared folder of its category.
    const auto factoryPresets = at({"presets", "factoryPresets"});
    for (const auto& entry : everyEntry(library))
    {
        if (entry.type == Type::Root || entry.type == Type::Folder)
            continue;
        SCOPED_TRACE(entry.name);
        // An item of category "gate", for instance, has to lie directly in fx/dynamics. Presets
        // are the exception, because the default location for presets is the folder above the
        // factory ones.
        const auto expected =
            entry.type == Type::Preset
                ? std::optional(factoryPresets)
                : library.getDefaultPathForCategory(entry.category.value_or(""), false).wait();
        EXPECT_EQ(std::optional(parentLibraryPath(entry.path)), expected);
    }
}

TEST(FactoryLibrary, ItsPresetsAndEffectBlocksAreDocumentsTheProgramPlays)
{
    const auto built = testSupport::factoryLibrary().build();
    // Blobs by content hash, the same value a revision keeps in dataHash. Looking up with at()
    // further down throws if a revision names bytes that the build did not supply.
    std::map<std::string, std::string> bytes;
    for (const auto& blob : built.blobs)
        bytes[blob.record.contentHash] = blob.bytes;

    // The capture covers everything from here to the end of the test. The vector is declared first
    // so that it outlives the capture that writes to it.
    std::vector<std::string> lines;
    const qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
    int presets = 0, effects = 0;
    for (const auto& node : built.nodes)
    {
        SCOPED_TRACE(node.revision.name);
        const auto& data = bytes.at(node.revision.dataHash);
        if (node.item.type == Type::Preset)
        {
            ++presets;
            // A new SignalFlow for each preset, so that slots left from the preset before cannot
            // make up for missing ones.
            const auto flow =
                std::make_shared<signalFlow::SignalFlow>(std::make_shared<render::EmptyLibrary>(), false);
            PresetLoadSave loader{flow, nullptr};
            EXPECT_NO_THROW(loader.loadPreset(data).wait());
            // Compares the loaded graph with the document itself, so a slot that was skipped while
            // loading shows up as a smaller count even if nothing was thrown.
            EXPECT_EQ(flow->state.graph.slots.size(),
                      nlohmann::json::parse(data).at("graph").at("slots").size());
            EXPECT_FALSE(flow->state.graph.routing.empty());
        }
        else if (node.item.type == Type::FXBlock)
        {
            ++effects;
            const auto block = signalFlow::readEffectBlockDocument(data).wait();
            // The document's block type has to be one the program has a factory for; being
            // readable is not enough to build the block.
            EXPECT_EQ(blockTypeFactories().count(block.blockType), 1u);
        }
    }
    // Guards against a loop that checked nothing: without these lower bounds an empty library
    // would pass.
    EXPECT_GE(presets, 2);
    EXPECT_GE(effects, 8);
    // Nothing was refused or fell back on the way (a value of the wrong kind,
    // a block that could not be built).
    EXPECT_TRUE(lines.empty()) << joined(lines);
}

//==============================================================================
// The developer program and the stand-in.

TEST(FactoryLibrary, TheDeveloperProgramLoadsItIntoAStandinThatServesItWhole)
{
    TransferRig rig;
    const auto built = testSupport::factoryLibrary().build();
    const auto factoryId = testSupport::factoryAccountId.toString();

    // Twice: through the environment, then as the argument. The second run
    // finds the account and moves its root on.
    for (int run = 1; run <= 2; ++run)
    {
        SCOPED_TRACE(run);
        const auto result = run == 1 ? runProgram({}, rig.account.standin.origin())
                                     : runProgram({rig.account.standin.origin()}, std::nullopt);
        ASSERT_EQ(result.status, 0) << joined(result.lines);
        // A successful run reports one line, and that line names the root revision it has set.
        ASSERT_EQ(result.lines.size(), 1u) << joined(result.lines);
        EXPECT_NE(result.lines[0].find(factoryRootRevisionId.toString()), std::string::npos)
            << result.lines[0];

        const auto records = rig.account.standin.control("GET", "records");
        std::vector<std::string> factoryAccounts;
        for (const auto& account : records.at("accounts"))
            if (account.at("username") == testSupport::factoryAccountName)
                factoryAccounts.push_back(account.at("id"));
        // A list and not a flag, so that a second account with the same name after the second run
        // would be noticed.
        EXPECT_EQ(factoryAccounts, std::vector<std::string>{factoryId});
        std::map<std::string, nlohmann::json> roots;
        for (const auto& root : records.at("userLibraryRoot"))
            roots[root.at("id")] = root;
        // Accounts start with counter 1 and without a root revision, as Ann and Bob still have
        // here. The factory account's counter rises with each run: 2 after the first, 3 after the
        // second. Comparing the whole map also shows that no other account's root was touched.
        EXPECT_EQ(roots, (std::map<std::string, nlohmann::json>{
                             {rig.account.ann.id, {{"id", rig.account.ann.id}, {"versionCounter", 1}}},
                             {rig.account.bob.id, {{"id", rig.account.bob.id}, {"versionCounter", 1}}},
                             {factoryId,
                              {{"id", factoryId},
                               {"versionCounter", 1 + run},
                               {"rootItemRevision", factoryRootRevisionId.toString()}}}}));
        for (const auto kind : {"libraryItem", "libraryItemRevision"})
        {
            // The number stays the same after the second run, so loading the library again does
            // not duplicate its records.
            EXPECT_EQ(records.at(kind).size(), built.nodes.size()) << kind;
            for (const auto& record : records.at(kind))
                EXPECT_EQ(record.at("createdBy"), factoryId) << record.dump();
        }
    }

    // Ann's library downloads the root revision with everything below it
    // from the stand-in (strict: nothing is fetched before what it needs),
    // and with her root pointed at it finds the default preset.
    rig.library->ensureDependenciesDownloaded({factoryRootRevisionId}).wait();
    // Compared as sets, since the order in which the revisions arrive does not matter.
    const auto revisions = revisionIdsOf(built);
    EXPECT_EQ(rig.storedRevisions(revisions), std::set(revisions.begin(), revisions.end()));
    // Ann's current counter is kept in the update below, with 0 standing in when she has no root
    // record yet. The update goes to the local database and not to the backend.
    const auto annRoot = rig.account.database->getUserLibraryRoot(rig.ann()).wait();
    rig.account.database
        ->bulkUpdate(
            {.userRoots = {{rig.ann(), annRoot ? annRoot->versionCounter : 0u, factoryRootRevisionId}}})
        .wait();
    // The root was changed behind the library's back, so it has to be refreshed before its tree
    // can show the new contents.
    rig.library->refresh().wait();
    const auto defaultPreset =
        rig.library->resolveSystemPath({"presets", "factoryPresets", "defaultPreset"}).wait();
    ASSERT_TRUE(defaultPreset);
    const auto entry = rig.library->getEntryForPath(*defaultPreset, false).wait();
    EXPECT_EQ(entry.name, "Clean");
    // The entry was made by the factory account, while the library belongs to Ann. In FactoryRig
    // the same entries count as the user's own.
    EXPECT_TRUE(entry.notOwnedByUser);
}

TEST(FactoryLibrary, TheDeveloperProgramRefusesABadOriginAndNamesAStandinItCannotReach)
{
    // A port that refuses connections while this socket holds it unlistened.
    const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_in address{};
    // The port is left at zero, which lets the system choose a free one; getsockname then tells
    // which it was. A fixed number could already be in use on the machine.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port comes back in network byte order and has to be converted before it is printed.
    const std::string closedOrigin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        // Nothing unsets the variable, while an empty string sets it to empty. The program has to
        // treat both as having no origin.
        std::optional<std::string> environment;
        // Here 2 stands for arguments or an environment the program refuses, and 1 for a
        // well-formed origin that it could not reach.
        int status;
        std::string line; // the start of the one line reported
    };
    const std::string bad = "gravelume-factory-library: bad origin ";
    // Ports end at 65535, so 70000 is refused as a bad origin without a connection attempt. The
    // case with two origins uses the closed port twice: each would be well formed by itself, so
    // the number of arguments is what is refused.
    const Case cases[] = {
        {"no origin at all", {}, std::nullopt, 2, "gravelume-factory-library: no origin"},
        {"an empty environment", {}, "", 2, "gravelume-factory-library: no origin"},
        {"no scheme", {"127.0.0.1:8080"}, std::nullopt, 2, bad},
        {"another scheme", {"ftp://127.0.0.1:8080"}, std::nullopt, 2, bad},
        {"a base address with its path", {"http://127.0.0.1:8080/api/v1"}, std::nullopt, 2, bad},
        {"a port out of range", {"http://127.0.0.1:70000"}, std::nullopt, 2, bad},
        {"no host", {"http://:8080"}, std::nullopt, 2, bad},
        {"a bad origin in the environment", {}, "localhost", 2, bad},
        {"an option", {"--force"}, std::nullopt, 2, "gravelume-factory-library: unknown option"},
        {"two origins",
         {closedOrigin, closedOrigin},
         std::nullopt,
         2,
         "gravelume-factory-library: expected at most"},
        {"nothing listening",
         {closedOrigin},
         std::nullopt,
         1,
         "gravelume-factory-library: failed: cannot reach a stand-in backend at " + closedOrigin},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = runProgram(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status);
        ASSERT_EQ(result.lines.size(), 1u) << joined(result.lines);
        // Only the start is compared, so the program may add details after it, such as the origin
        // it was given.
        EXPECT_EQ(result.lines[0].rfind(c.line, 0), 0u) << result.lines[0];
    }
    ::close(socketFd);
}

// Tells two states apart: an account without a root record, and one whose record names no root
// revision yet.
TEST(FactoryLibrary, AnAccountMadeWithoutALibraryRootHasNoRootRecordOnTheBackend)
{
    LibraryRig rig;
    const auto zoe = rig.account.standin.control(
        "POST", "accounts", {{"username", "zoe"}, {"password", "pw-zoe"}, {"libraryRoot", false}});
    const auto zoeId = qdx::core::parseUUID(zoe.at("id").get<std::string>());
    ASSERT_EQ(rig.users->logIn("zoe", "pw-zoe", "").wait(), zoeId);

    backendAPI::FetchRequest request;
    // Asks for nothing but this account's root, so whatever comes back belongs to it. A missing
    // record gives an empty list and not a failed fetch.
    request.userLibraryRoot = {zoeId};
    EXPECT_TRUE(rig.account.api->bulkFetch(request).wait().userLibraryRoot.empty());
    // The same fetch finds the root record of an account made as usual.
    request.userLibraryRoot = {qdx::core::parseUUID(rig.account.ann.id)};
    const auto ann = rig.account.api->bulkFetch(request).wait().userLibraryRoot;
    ASSERT_EQ(ann.size(), 1u);
    // Ann's record exists, but it does not point at a root revision, as nothing has been written
    // to her library.
    EXPECT_FALSE(ann[0].rootItemRevision);
}

} // namespace factoryLibraryTest

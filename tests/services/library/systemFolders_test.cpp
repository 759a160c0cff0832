/*
 * Checks where the library puts things by default, in two stages. The first tests the pure
 * mappings: a category or an item with its tags gives a path of system names, or none. The later
 * tests store a tree built by SystemTree through FoldersRig and compare what the library's lookups
 * return with the paths of the nodes they should reach. SystemTree hands out node indexes, which
 * become paths only once the rig has built and stored the tree, so store has to come before any
 * path is asked for.
 */
#include "libraryRig.h"

#include "support/libraryFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace systemFoldersTest
{
using namespace libraryTest;
using testSupport::LibraryFixture;
using Names = std::optional<std::vector<std::string>>;
using Type = LibraryItem::Type;

// Turns a call into the text of the exception it throws, with an empty string for a call that
// returns, so that failures can be compared by their exact wording.
std::string failureOf(const std::function<void()>& call)
{
    try
    {
        call();
        return "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// Without tags the metadata stays unset altogether, which is a different input from metadata with
// an empty list; with tags, only that field of the metadata is filled.
LibraryItemRevision taggedRevision(std::optional<std::vector<std::string>> tags)
{
    LibraryItemRevision revision;
    if (tags)
        revision.metadata = LibraryItemRevision::Metadata{std::nullopt, std::move(tags), std::nullopt};
    return revision;
}

//==============================================================================
TEST(SystemFolders, EveryEffectCategoryHasItsFolderAndAnyOtherTextGoesToOther)
{
    // Several categories can share a folder, as chorus and phaser do with modulation. A folder's
    // name is not by that fact a category: "modulation" itself goes to "other", whereas "drive"
    // and "eq" are both.
    const std::map<std::string, std::string> table{
        {"drive", "drive"},     {"boost", "drive"},      {"compressor", "dynamics"}, {"gate", "dynamics"},
        {"eq", "eq"},           {"delay", "delay"},      {"reverb", "reverb"},       {"chorus", "modulation"},
        {"flanger", "modulation"}, {"phaser", "modulation"}, {"tremolo", "modulation"}, {"vibrato", "modulation"},
        {"wah", "filter"},      {"pitch", "pitch"},
        // Exact and case-sensitive: nothing is trimmed or folded.
        {"Drive", "other"},     {"drive ", "other"},     {"", "other"},              {"fuzz", "other"},
        {"modulation", "other"}, {"other", "other"},
    };
    // The category is printed in quotes so that an empty one or one with a trailing space can be
    // recognised in a failure.
    for (const auto& [category, folder] : table)
        EXPECT_EQ(fxFolderForCategory(category), folder) << '"' << category << '"';
}

// Checks the shared and the user variant of each path side by side. Categories that are neither
// captures nor cabs have no user variant: the answer is then no path at all, not the shared one.
TEST(SystemFolders, EachCategoryLeadsToItsSharedFolderAndOnlyCapturesAndCabsToAUserFolder)
{
    struct Case
    {
        std::string category;
        Names shared, user;
    };
    // Whatever is not matched exactly is treated as an effect: "Cab" with a capital misses the
    // cabs folder and ends in "fx", "other", and so does "preset", which is no category here.
    const Case cases[] = {
        {"ampCapture", Names{{"captures"}}, Names{{"captures", "userCaptures"}}},
        {"ampCabCapture", Names{{"captures"}}, Names{{"captures", "userCaptures"}}},
        {"pedalCapture", Names{{"captures"}}, Names{{"captures", "userCaptures"}}},
        {"namModel", Names{{"captures"}}, Names{{"captures", "userCaptures"}}},
        {"cab", Names{{"cabs"}}, Names{{"cabs", "userCabs"}}},
        {"amp", Names{{"amps"}}, std::nullopt},
        {"boost", Names{{"fx", "drive"}}, std::nullopt},
        {"gate", Names{{"fx", "dynamics"}}, std::nullopt},
        {"reverb", Names{{"fx", "reverb"}}, std::nullopt},
        {"wah", Names{{"fx", "filter"}}, std::nullopt},
        {"preset", Names{{"fx", "other"}}, std::nullopt},
        {"Cab", Names{{"fx", "other"}}, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.category);
        // The second argument asks for the user folder, which lies one level below the shared one:
        // "cab" gives "cabs" when false and "cabs", "userCabs" when true.
        EXPECT_EQ(systemPathForCategory(c.category, false), c.shared);
        EXPECT_EQ(systemPathForCategory(c.category, true), c.user);
    }
}

// Each step is final once it applies. A preset ignores its tags, and a category tag decides even
// when it leads nowhere; the type is consulted only when there is no category.
TEST(SystemFolders, AnItemGoesByBeingAPresetThenByItsCategoryThenByItsType)
{
    using Tags = std::optional<std::vector<std::string>>;
    struct Case
    {
        const char* name;
        Type type;
        Tags tags;
        // Empty when the item has no default folder.
        Names folder;
    };
    const Names userCaptures{{"captures", "userCaptures"}};
    // A reverb impulse tagged only "hall" has no category, since the "category:" prefix is
    // missing, so its type leads it to userReverb. Tagged "category:reverb", it follows the
    // category instead, and as effects have no user folder the result is none. A capture tagged
    // "category:drive" loses its folder in the same way.
    const Case cases[] = {
        {"a preset, whatever its category", Type::Preset, Tags{{"category:drive"}}, Names{{"presets", "userPresets"}}},
        {"an untagged preset", Type::Preset, std::nullopt, Names{{"presets", "userPresets"}}},
        {"a reverb impulse without category", Type::ReverbIR, Tags{{"hall"}}, Names{{"fx", "reverb", "userReverb"}}},
        {"a reverb impulse tagged reverb", Type::ReverbIR, Tags{{"category:reverb"}}, std::nullopt},
        {"a capture tagged pedalCapture", Type::Capture, Tags{{"category:pedalCapture"}}, userCaptures},
        {"a capture without category", Type::Capture, std::nullopt, userCaptures},
        {"a capture tagged drive", Type::Capture, Tags{{"category:drive"}}, std::nullopt},
        {"a NAM model without category", Type::NAMModel, Tags{{"plexi"}}, userCaptures},
        {"a NAM model tagged ampCabCapture", Type::NAMModel, Tags{{"category:ampCabCapture"}}, userCaptures},
        {"a cabinet impulse without category", Type::CabIR, std::nullopt, Names{{"cabs", "userCabs"}}},
        {"a cabinet impulse tagged cab", Type::CabIR, Tags{{"category:cab"}}, Names{{"cabs", "userCabs"}}},
        {"an amplifier model", Type::AmpModel, std::nullopt, std::nullopt},
        {"an effect block", Type::FXBlock, std::nullopt, std::nullopt},
        {"an effect block tagged delay", Type::FXBlock, Tags{{"category:delay"}}, std::nullopt},
        {"a folder", Type::Folder, std::nullopt, std::nullopt},
        {"a root", Type::Root, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LibraryItem item;
        // The type is the only field set: together with the tags it is all that these cases vary.
        item.type = c.type;
        EXPECT_EQ(systemPathForItem(item, taggedRevision(c.tags)), c.folder);
    }
}

//==============================================================================
// The lookups in a user's tree.

class FoldersLibrary : public TestLibrary
{
public:
    using TestLibrary::TestLibrary;

    // Runs the inherited lookup inside an operation of the library, as its other work is run, and
    // waits for it. The arguments are captured by reference, which holds because the wait ends
    // before they go out of scope.
    std::optional<LibraryPath> defaultFolderOf(const LibraryItem& item, const LibraryItemRevision& revision)
    {
        return enqueueOperation([&] { return defaultFolderForItem(item, revision); }).wait();
    }
};

// Swaps the rig's library for one that exposes the folder lookup, and keeps the build that was
// stored so tests can turn node indexes into paths.
struct FoldersRig : TransferRig
{
    FoldersRig()
    {
        // The replacement works on the rig's own database, blob store and clock, so whatever the
        // rig writes is what this library reads.
        library = std::make_unique<FoldersLibrary>(account.database, account.api, contentLoader, users, blobStore,
                                                   [this] { return nowNs.load(); });
    }

    // The cast relies on the constructor having put a FoldersLibrary there; a test that replaces
    // the library with another type must not call this.
    FoldersLibrary& lib() { return static_cast<FoldersLibrary&>(*library); }

    // The order matters: the tree is written before the user is checked, so that the library finds
    // it when it takes up the user.
    void store(const LibraryFixture& tree)
    {
        built = tree.build();
        testSupport::writeLibraryLocally(built, *account.database, *blobStore);
        library->checkUser().wait();
    }

    // Takes an index as handed out by the fixture. It refers to the tree built last, so it has no
    // meaning before store.
    const LibraryPath& path(std::size_t node) const { return built[node].path; }

    testSupport::BuiltLibrary built;
};

// The system folders, each under a display name of its own, with decoys whose
// display name or letter case only looks right.
struct SystemTree
{
    // Without the user presets the same place holds a folder whose system name differs only in its
    // first letter, "UserPresets", which a lookup must not accept.
    explicit SystemTree(qdx::core::UUID owner, bool withUserPresets = true) : tree(owner, 11)
    {
        // The display name and the system name are passed separately, so each folder can carry a
        // label that does not give its system name away.
        const auto folder = [&](std::size_t parent, const char* name, const char* systemName)
        { return tree.addFolder(parent, name, {.systemName = std::string(systemName), .isProtected = true}); };
        // It is also added ahead of the real folder, so a search by label would meet it first.
        tree.addFolder(tree.root(), "presets"); // a display name is no system name
        presets = folder(tree.root(), "Presets", "presets");
        if (withUserPresets)
            userPresets = folder(presets, "My presets", "userPresets");
        else
            folder(presets, "Mine", "UserPresets");
        const auto factory = folder(presets, "Factory", "factoryPresets");
        // An item rather than a folder: it lets a path end at something that has no children.
        defaultPreset = tree.addItem(factory, Type::Preset, "Clean", {.systemName = "defaultPreset"});
        captures = folder(tree.root(), "Quillet", "captures");
        userCaptures = folder(captures, "My captures", "userCaptures");
        cabs = folder(tree.root(), "Cabinets", "cabs");
        userCabs = folder(cabs, "My cabinets", "userCabs");
        amps = folder(tree.root(), "Amplifiers", "amps");
        // Only some of the effect folders exist below this one. There is none for "eq", for
        // example, which the lookups use as the case of a missing folder.
        fx = folder(tree.root(), "Effects", "fx");
        drive = folder(fx, "Overdrive", "drive");
        folder(fx, "Dynamics", "dynamics");
        other = folder(fx, "Misc", "other");
        reverb = folder(fx, "Rooms", "reverb");
        userReverb = folder(reverb, "My rooms", "userReverb");
    }

    LibraryFixture tree;
    // userPresets stays 0 when the tree is built without that folder, so the index must not be
    // used then.
    std::size_t presets = 0, userPresets = 0, defaultPreset, captures, userCaptures, cabs, userCabs, amps, fx, drive,
                other, reverb, userReverb;
};

// All cases share one library that starts with the stored tree, and folders that an earlier lookup
// loaded stay loaded for the later ones.
TEST(SystemFolders, TheDefaultPathsResolveThroughSystemNamesLoadingTheFoldersOnTheWay)
{
    FoldersRig rig;
    const SystemTree system(rig.ann());
    rig.store(system.tree);
    auto& library = *rig.library;
    using Path = std::optional<LibraryPath>;
    // Wraps a node's path as an optional so that it compares directly with what the lookups
    // return.
    const auto at = [&](std::size_t node) { return Path(rig.path(node)); };

    struct Case
    {
        const char* name;
        // Kept as a function so that the lookup runs inside the loop, under the trace that names
        // its case.
        std::function<Path()> call;
        Path expected;
    };
    // For "boost", shared, the category gives "fx", "drive", and these system names lead through
    // Effects to Overdrive. For the user the answer is none although that folder exists. A name
    // below an item and a missing folder also give no path, without an exception.
    const Case cases[] = {
        {"presets", [&] { return library.getDefaultPathForPresets(false).wait(); }, at(system.presets)},
        {"user presets", [&] { return library.getDefaultPathForPresets(true).wait(); }, at(system.userPresets)},
        {"captures", [&] { return library.getDefaultPathForCaptures(false).wait(); }, at(system.captures)},
        {"user captures", [&] { return library.getDefaultPathForCaptures(true).wait(); }, at(system.userCaptures)},
        {"the default preset, an item",
         [&] { return library.resolveSystemPath({"presets", "factoryPresets", "defaultPreset"}).wait(); },
         at(system.defaultPreset)},
        {"a name below an item", [&] { return library.resolveSystemPath({"presets", "factoryPresets", "defaultPreset", "x"}).wait(); },
         std::nullopt},
        {"boost, shared", [&] { return library.getDefaultPathForCategory("boost", false).wait(); }, at(system.drive)},
        {"boost, user", [&] { return library.getDefaultPathForCategory("boost", true).wait(); }, std::nullopt},
        {"ampCabCapture, user", [&] { return library.getDefaultPathForCategory("ampCabCapture", true).wait(); },
         at(system.userCaptures)},
        {"namModel, user", [&] { return library.getDefaultPathForCategory("namModel", true).wait(); },
         at(system.userCaptures)},
        {"amp, user, with an amps folder", [&] { return library.getDefaultPathForCategory("amp", true).wait(); },
         std::nullopt},
        {"amp, shared", [&] { return library.getDefaultPathForCategory("amp", false).wait(); }, at(system.amps)},
        {"cab, user", [&] { return library.getDefaultPathForCategory("cab", true).wait(); }, at(system.userCabs)},
        {"an unknown effect", [&] { return library.getDefaultPathForCategory("fuzz", false).wait(); }, at(system.other)},
        {"an effect whose folder is missing", [&] { return library.getDefaultPathForCategory("eq", false).wait(); },
         std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }

    // Every folder on the way now has its children in the stored tree.
    const auto root = *library.getState().root;
    // These four are the parents that the lookups had to pass through or look into, so finding
    // their children loaded shows that the loading went into the library's own tree and not into a
    // passing copy.
    for (const auto node : {system.presets, system.captures, system.cabs, system.fx})
        EXPECT_TRUE(findEntryByPath(root, rig.path(node))->childrenLoaded);
}

// Joins the two stages: the item's type and tags give the system path, and the tree gives the
// folder that carries it.
TEST(SystemFolders, AnItemsDefaultFolderIsFoundInTheTree)
{
    FoldersRig rig;
    const SystemTree system(rig.ann());
    rig.store(system.tree);
    struct Case
    {
        const char* name;
        Type type;
        std::optional<std::vector<std::string>> tags;
        // A node index in the system tree, or nothing when the item has no default folder.
        std::optional<std::size_t> folder;
    };
    const Case cases[] = {
        {"a preset tagged category:drive", Type::Preset, std::vector<std::string>{"category:drive"}, system.userPresets},
        {"a reverb impulse without category", Type::ReverbIR, std::nullopt, system.userReverb},
        {"a reverb impulse tagged category:reverb", Type::ReverbIR, std::vector<std::string>{"category:reverb"},
         std::nullopt},
        {"a capture tagged category:pedalCapture", Type::Capture, std::vector<std::string>{"category:pedalCapture"},
         system.userCaptures},
        {"an amplifier model", Type::AmpModel, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LibraryItem item;
        item.type = c.type;
        const auto found = rig.lib().defaultFolderOf(item, taggedRevision(c.tags));
        // The index is turned into a path only where there is one; otherwise the lookup has to
        // return nothing.
        EXPECT_EQ(found, c.folder ? std::optional(rig.path(*c.folder)) : std::nullopt);
    }
}

// Goes through three states in turn: one folder missing, a tree without system folders, and a
// library without a tree. Presets and captures fail with an exception, while a category lookup
// just returns no path.
TEST(SystemFolders, WithoutTheUsersFoldersTheDefaultPathsFailWithTheirTexts)
{
    FoldersRig rig;
    // Nothing is added to this fixture, so it has a root but no system folder; it replaces the
    // first tree further down.
    LibraryFixture bare(rig.ann(), 12);
    const SystemTree system(rig.ann(), /*withUserPresets*/ false);
    rig.store(system.tree);
    auto& library = *rig.library;
    EXPECT_EQ(failureOf([&] { library.getDefaultPathForPresets(true).wait(); }), "User presets folder not found")
        << "a system name differing in letter case is another name";
    // The shared folder is still found in the same tree, so the failure above comes from the last
    // name alone.
    EXPECT_EQ(library.getDefaultPathForPresets(false).wait(), rig.path(system.presets));

    // A library with no system folders at all.
    rig.built = bare.build();
    // Writes the second tree for the same user behind the library's back; the refresh after it is
    // what makes the library read the new root.
    testSupport::writeLibraryLocally(rig.built, *rig.account.database, *rig.blobStore);
    library.refresh().wait();
    for (const bool user : {false, true})
    {
        SCOPED_TRACE(user);
        // The text is the same for the shared and the user folder, so it does not tell which of
        // the two was asked for.
        EXPECT_EQ(failureOf([&] { library.getDefaultPathForPresets(user).wait(); }), "User presets folder not found");
        EXPECT_EQ(failureOf([&] { library.getDefaultPathForCaptures(user).wait(); }), "User Quillet folder not found");
        EXPECT_EQ(library.getDefaultPathForCategory("cab", user).wait(), std::nullopt);
    }

    // And with no tree at all: no path, and the same failures.
    auto unbound = rig.makeLibrary();
    // No user was ever checked on this second library, so it has no root to search even though the
    // database holds a tree.
    EXPECT_EQ(unbound->getDefaultPathForCategory("cab", false).wait(), std::nullopt);
    EXPECT_EQ(failureOf([&] { unbound->getDefaultPathForPresets(false).wait(); }), "User presets folder not found");
}

} // namespace systemFoldersTest

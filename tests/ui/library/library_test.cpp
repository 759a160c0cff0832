// The library browser's placeholder shows what the browser is given: the
// folder it opens with the children loaded so far, and the cloud search with
// its rows, so that a look at the window or a test sees where navigation
// and search have led.

#include "ui/library/library.h"

#include "ui/core/juceBackend/textNatives.h"

#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libraryPlaceholderTest
{
namespace
{
// The path is passed whole, not built from the parent, so a caller must give each child a path
// that begins with its parent's path. `loaded` defaults to true; passing false makes a folder
// whose children have not arrived, which differs from a loaded folder that is empty.
LibraryEntry entry(std::string name, LibraryPath path, std::vector<LibraryEntry> children = {},
                   bool loaded = true)
{
    LibraryEntry node;
    node.name = std::move(name);
    node.path = std::move(path);
    node.type = LibraryItem::Type::Folder;
    node.childrenLoaded = loaded;
    // The result of push_back is assigned back because the grown list is its return value.
    for (auto& child : children)
        node.children = node.children.push_back(std::move(child));
    return node;
}

::Library::SearchResultEntry row(std::string name, std::string author)
{
    ::Library::SearchResultEntry result;
    result.name = std::move(name);
    result.author = std::move(author);
    return result;
}
} // namespace

TEST(LibraryPlaceholder, ShowsTheFolderItOpensWithItsChildrenAndTheSearchRows)
{
    // A path prints as its dots joined by slashes, so `factory` reads 1.2/1.5 and lies one level
    // below `presets`.
    const LibraryPath presets{Dot{1, 2}};
    const LibraryPath cabs{Dot{1, 3}};
    const LibraryPath factory{Dot{1, 2}, Dot{1, 5}};
    ::Library::ServiceState tree;
    tree.root = entry(
        "Root", {},
        {entry("Presets", presets, {entry("My Presets", {Dot{1, 2}, Dot{1, 4}}), entry("Factory", factory)}),
         entry("Cabinets", cabs, {}, false)});
    ::Library::ServiceState searching = tree;
    // Both flags are set, and the expected text carries both "loading" and "more" after the row
    // count.
    searching.search = ::Library::SearchState{{"crunch", {}, std::nullopt, {}},
                                              {row("Crunch", "Ann"), row("Crunchier", "(unknown user)")},
                                              true,
                                              true};
    struct Case
    {
        const char* what;
        ::Library::ServiceState state;
        LibraryPath rootPath;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"the root", tree, {}, "Library /\nFolder: Root\n  Presets\n  Cabinets"},
        {"a folder with its children", tree, presets,
         "Library 1.2\nFolder: Presets\n  My Presets\n  Factory"},
        {"a folder before its children", tree, cabs, "Library 1.3\nFolder: Cabinets (children not loaded)"},
        {"a folder the tree lacks", tree, {Dot{9, 9}}, "Library 9.9\nFolder not loaded"},
        {"no tree", {}, {}, "Library /\nFolder not loaded"},
        {"a search", searching, factory,
         "Library 1.2/1.5\nFolder: Factory\nSearch \"crunch\": 2 rows, loading, more\n  Crunch by Ann\n"
         "  Crunchier by (unknown user)"},
    };
    // One host draws all the cases under the same component key, so each case after the first also
    // checks that new props replace the text of the case before.
    testSupport::PlainUI ui;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ui.host.render(
            ui::Library{.key = ComponentKey("library"), .libraryState = c.state, .rootPath = c.rootPath});
        // The predicate accepts whichever label of this type turns up, so the check relies on the
        // browser drawing its whole placeholder in one.
        const auto* label = testSupport::findNative<ui::juceBackend::MultiLineLabel>(
            ui.host.rootJuce(), [](auto&) { return true; });
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->getShownText().toStdString(), c.shown);
    }
}

} // namespace libraryPlaceholderTest

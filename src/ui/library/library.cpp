/*
 * Draws the library area as a framed text listing, and reads and writes the saved part of its
 * local state. Rendering turns the service state into text: contentsText finds the current folder
 * in the entry tree through entryAt, and render sets the result in a label behind which the frame
 * lies. Saving goes through to_json; loading goes through from_json into a separate State, from
 * which loadState takes the saved fields over into the live one.
 */
#include "ui/library/library.h"

#include "ui/mainWindow/placeholderFrame.h"
#include "ui/mainWindow/savedStateFields.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace ui
{

void to_json(nlohmann::json& j, const Library::State& state)
{
    j = nlohmann::json::object();
    j["mode"] = static_cast<std::int32_t>(state.mode);
    j["selectedSearchResult"] = state.selectedSearchResult;
    j["selectedItemPath"] = state.selectedItemPath;
    nlohmann::json expanded = nlohmann::json::array();
    // The set is iterated in its sort order, so equal sets give the same array whatever order the
    // folders were opened in.
    for (const LibraryPath& path : state.expandedItemPaths)
        expanded.push_back(path);
    j["expandedItemPaths"] = std::move(expanded);
}

// Fills each field as soon as it is read, so a throw at a later key leaves `state` partly changed;
// loadState passes a fresh State for that reason.
void from_json(const nlohmann::json& j, Library::State& state)
{
    state.mode = static_cast<Library::State::Mode>(enumNumber(requiredField(j, "mode"), 1));
    requiredField(j, "selectedSearchResult").get_to(state.selectedSearchResult);
    requiredField(j, "selectedItemPath").get_to(state.selectedItemPath);
    const nlohmann::json& paths = requiredField(j, "expandedItemPaths");
    // A null would loop zero times and an object would loop over its values, so without this test
    // a null would pass as an empty set.
    if (!paths.is_array())
        throw nlohmann::json::type_error::create(
            302, "type must be array, but is " + std::string(paths.type_name()), &paths);
    std::set<LibraryPath> expanded;
    for (const nlohmann::json& path : paths)
        expanded.insert(path.get<LibraryPath>());
    state.expandedItemPaths = std::move(expanded);
}

std::optional<nlohmann::json> Library::saveState(const State& state)
{
    return nlohmann::json(state);
}

void Library::loadState(State& live, const nlohmann::json& saved)
{
    State read;
    from_json(saved, read);
    // Taken over field by field: assigning `read` whole would also clear the drop indicator and
    // the popup.
    live.mode = read.mode;
    live.selectedSearchResult = read.selectedSearchResult;
    live.selectedItemPath = std::move(read.selectedItemPath);
    live.expandedItemPaths = std::move(read.expandedItemPaths);
}

namespace
{
// The node at the path, when the tree holds it.
const LibraryEntry* entryAt(const LibraryEntry& node, const LibraryPath& path)
{
    // For the path [A, B] the child [A] is a prefix, so the search goes on there and returns its
    // child [A, B]. The first child that is a prefix decides; its siblings are not tried.
    if (node.path == path)
        return &node;
    // The size test has to come first, because std::equal reads as many elements of `path` as the
    // child's path has.
    for (const LibraryEntry& child : node.children)
        if (child.path.size() <= path.size() &&
            std::equal(child.path.begin(), child.path.end(), path.begin()))
            return entryAt(child, path);
    return nullptr;
}

// One line per fact: the folder shown and its children (once loaded), then
// the cloud search and its rows.
std::string contentsText(const ::Library::ServiceState& state, const LibraryPath& rootPath)
{
    std::string text;
    const LibraryEntry* folder = state.root.has_value() ? entryAt(*state.root, rootPath) : nullptr;
    if (folder == nullptr)
        text += "Folder not loaded";
    else
    {
        text += "Folder: " + folder->name;
        if (!folder->childrenLoaded)
            text += " (children not loaded)";
        for (const LibraryEntry& child : folder->children)
            text += "\n  " + child.name;
    }
    if (state.search.has_value())
    {
        const ::Library::SearchState& search = *state.search;
        text += "\nSearch \"" + search.query.text + "\": " + std::to_string(search.results.size()) + " rows";
        if (search.loading)
            text += ", loading";
        if (search.hasMore)
            text += ", more";
        for (const ::Library::SearchResultEntry& row : search.results)
            text += "\n  " + row.name + " by " + row.author;
    }
    return text;
}
} // namespace

CDesc Library::render(RenderContext<State>&) const
{
    namespace decl = declarative;
    // Below the top 40 pixels, where the window may lay a header over the area.
    decl::Spacer top;
    // With the column's margin of 10 the text starts 10 + 34 = 44 pixels down.
    top.layout.height = 34;
    decl::MultiLineLabel contents;
    contents.key = ComponentKey("contents");
    contents.layout.growY = true;
    contents.text = UIString("Library " + pathText(rootPath) + (expanded ? " (expanded)" : "") + "\n" +
                             contentsText(libraryState, rootPath));
    contents.font.size = 13;
    contents.justification = Alignment::topLeft;
    contents.colour = placeholderTextColour;
    decl::VBox column;
    column.layout.margin = 10;
    column.children = {CDesc(top), CDesc(std::move(contents))};
    decl::Rectangle frame;
    frame.border = placeholderFrameColour;
    frame.borderWidth = 1.0f;
    decl::Stack stack;
    stack.children.emplace_back(std::move(column));
    stack.children.emplace_back(std::move(frame));
    return stack;
}

} // namespace ui

#include "ui/library/library.h"

#include "ui/mainWindow/placeholderFrame.h"
#include "ui/mainWindow/savedStateFields.h"

#include <nlohmann/json.hpp>

namespace ui
{

void to_json(nlohmann::json& j, const Library::State& state)
{
    j = nlohmann::json::object();
    j["mode"] = static_cast<std::int32_t>(state.mode);
    j["selectedSearchResult"] = state.selectedSearchResult;
    j["selectedItemPath"] = state.selectedItemPath;
    nlohmann::json expanded = nlohmann::json::array();
    for (const LibraryPath& path : state.expandedItemPaths)
        expanded.push_back(path);
    j["expandedItemPaths"] = std::move(expanded);
}

void from_json(const nlohmann::json& j, Library::State& state)
{
    state.mode = static_cast<Library::State::Mode>(enumNumber(requiredField(j, "mode"), 1));
    requiredField(j, "selectedSearchResult").get_to(state.selectedSearchResult);
    requiredField(j, "selectedItemPath").get_to(state.selectedItemPath);
    const nlohmann::json& paths = requiredField(j, "expandedItemPaths");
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
    live.mode = read.mode;
    live.selectedSearchResult = read.selectedSearchResult;
    live.selectedItemPath = std::move(read.selectedItemPath);
    live.expandedItemPaths = std::move(read.expandedItemPaths);
}

CDesc Library::render(RenderContext<State>&) const
{
    return placeholderFrame("Library", pathText(rootPath) + (expanded ? " (expanded)" : ""));
}

} // namespace ui

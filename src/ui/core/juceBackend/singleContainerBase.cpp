/*
 * Forwards saved state and path lookups to the one child native, and answers with nothing or false
 * while there is none.
 */
#include "ui/core/juceBackend/singleContainerBase.h"

#include <nlohmann/json.hpp>

namespace ui::juceBackend
{

std::optional<nlohmann::json> SingleContainerBase::getState() const
{
    return child.native ? child.native->getState() : std::nullopt;
}

void SingleContainerBase::setState(const nlohmann::json& state)
{
    if (child.native)
        child.native->setState(state);
}

std::optional<ComparableAny> SingleContainerBase::getStateByPath(StatePathRef path) const
{
    if (path.index >= static_cast<int>(path.keys.size()) || !child.native)
        return std::nullopt;
    // With two keys and index 0, the child receives the same keys at index 1; an index of 2 has
    // already failed the check above.
    return child.native->getStateByPath({path.keys, path.index + 1});
}

bool SingleContainerBase::setStateByPath(StatePathRef path, const ComparableAny& newState)
{
    if (path.index >= static_cast<int>(path.keys.size()) || !child.native)
        return false;
    return child.native->setStateByPath({path.keys, path.index + 1}, newState);
}

} // namespace ui::juceBackend

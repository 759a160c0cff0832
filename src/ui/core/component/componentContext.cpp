/*
 * Implements how a ComponentContext is created, moved and extended to a child. Moves hand over the
 * path, functions, root handle and named values and reset the source to a defined empty state,
 * while a child shares its parent's surroundings but starts with its own empty named values.
 */
#include "ui/core/component/componentContext.h"

namespace
{
// Grows past one entry per bucket only when it must; most components keep a
// few named values or none.
constexpr std::size_t initialSlotBuckets = 8;
} // namespace

std::unordered_map<UIString, std::any> ComponentContext::emptySlots()
{
    std::unordered_map<UIString, std::any> slots(initialSlotBuckets);
    slots.max_load_factor(1.0f);
    return slots;
}

ComponentContext::ComponentContext() : namedSlots(emptySlots()) {}

// registry and resources are plain non-owning pointers, so they are copied and the source keeps
// them. The repeated-key flag travels along, so a moved context does not log its warning again.
ComponentContext::ComponentContext(ComponentContext&& other) noexcept
    : rootHandle(std::move(other.rootHandle)), registry(other.registry), resources(other.resources),
      path(std::move(other.path)), dispatchUIStateMutation(std::move(other.dispatchUIStateMutation)),
      dispatchExternalAction(std::move(other.dispatchExternalAction)),
      namedSlots(std::move(other.namedSlots)), repeatedKeyReported(other.repeatedKeyReported)
{
    // A moved-from std::function or container is only "valid but unspecified":
    // make the source's state the documented one.
    other.rootHandle.reset();
    other.path.clear();
    other.dispatchUIStateMutation = nullptr;
    other.dispatchExternalAction = nullptr;
    other.namedSlots.clear();
    other.repeatedKeyReported = false;
}

ComponentContext& ComponentContext::operator=(ComponentContext&& other) noexcept
{
    // Without this check a self-move would reach the resets below and wipe the context's own path,
    // functions and named values.
    if (this != &other)
    {
        // Members are replaced in the reverse of their declaration order, as in destruction: the
        // old named values go first, while the old functions, path and root handle are still in
        // place.
        namedSlots = std::move(other.namedSlots);
        dispatchExternalAction = std::move(other.dispatchExternalAction);
        dispatchUIStateMutation = std::move(other.dispatchUIStateMutation);
        path = std::move(other.path);
        resources = other.resources;
        registry = other.registry;
        rootHandle = std::move(other.rootHandle);
        repeatedKeyReported = other.repeatedKeyReported;

        other.rootHandle.reset();
        other.path.clear();
        other.dispatchUIStateMutation = nullptr;
        other.dispatchExternalAction = nullptr;
        other.namedSlots.clear();
        other.repeatedKeyReported = false;
    }
    return *this;
}

// The child's named values and repeated-key flag stay as the default constructor left them, so
// each context keeps its own values and reports its own repeats.
ComponentContext ComponentContext::makeChildContext(ComponentKey key) const
{
    ComponentContext child;
    child.rootHandle = rootHandle;
    child.registry = registry;
    child.resources = resources;
    // Reserving before the copy lets the assignment and the push share one allocation: a parent
    // path of 3 keys reserves 4.
    child.path.reserve(path.size() + 1);
    child.path = path;
    child.path.push_back(std::move(key));
    child.dispatchUIStateMutation = dispatchUIStateMutation;
    child.dispatchExternalAction = dispatchExternalAction;
    return child;
}

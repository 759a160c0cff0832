#include "ui/core/component/nativeComponentWrapper.h"

#include "core/logging.h"
#include "ui/core/component/layoutArithmetic.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace la = layoutArithmetic;

NativeComponentWrapper::NativeComponentWrapper(NativeComponentWrapper&& other) noexcept
    : native(std::move(other.native)), lastDesc(std::move(other.lastDesc)), updater(std::move(other.updater))
{
    // A moved-from std::function is only "valid but unspecified".
    other.updater = nullptr;
    other.lastDesc.reset();
}

NativeComponentWrapper& NativeComponentWrapper::operator=(NativeComponentWrapper&& other) noexcept
{
    if (this != &other)
    {
        native.reset();
        native = std::move(other.native);
        lastDesc = std::move(other.lastDesc);
        updater = std::move(other.updater);
        other.updater = nullptr;
        other.lastDesc.reset();
    }
    return *this;
}

NativeComponentWrapper::~NativeComponentWrapper()
{
    reset();
}

void NativeComponentWrapper::reset() noexcept
{
    native.reset();
    updater = nullptr;
    lastDesc.reset();
}

void NativeComponentWrapper::update(const CDesc& description)
{
    if (!updater)
        throw std::bad_function_call();
    if (description.get() == nullptr)
        throw std::invalid_argument("An empty description updates no component");
    // The native reads its props from this copy, which then becomes lastDesc
    // without moving its node.
    CDesc next = description;
    updater(next);
    lastDesc = std::move(next);
}

SizeHint NativeComponentWrapper::getIntrinsicSize() const
{
    if (!native)
        return {};
    const LayoutProps* layout = lastDesc && lastDesc->get() != nullptr ? lastDesc->get()->layout() : nullptr;
    if (layout == nullptr)
        return native->getIntrinsicSize();

    SizeHint size = native->getIntrinsicSize();
    if (const auto* pixels = std::get_if<std::int32_t>(&layout->width.value))
    {
        size.width = *pixels;
        size.flexibleWidth = false;
    }
    if (const auto* pixels = std::get_if<std::int32_t>(&layout->height.value))
    {
        size.height = *pixels;
        size.flexibleHeight = false;
    }
    size.flexibleWidth = size.flexibleWidth || layout->growX;
    size.flexibleHeight = size.flexibleHeight || layout->growY;

    const std::int64_t twoMargins = 2 * static_cast<std::int64_t>(layout->margin);
    size.width = std::max(0, la::add(size.width, twoMargins));
    size.height = std::max(0, la::add(size.height, twoMargins));
    return size;
}

namespace
{
// One dimension's size by its mode; `available` is the extent inside the
// margins, `intrinsic` the native's own size (asked for only when needed).
int sizeFor(const LayoutSize& choice, int available, int intrinsic)
{
    // std::visit throws std::bad_variant_access for a size left empty by a
    // failed assignment.
    return std::visit(
        [&](const auto& mode) -> int
        {
            using Mode = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<Mode, LayoutSize::Fill>)
                return available;
            else if constexpr (std::is_same_v<Mode, LayoutSize::Intrinsic>)
                return intrinsic;
            else if constexpr (std::is_same_v<Mode, std::int32_t>)
                return mode;
            else
                return la::fractionOf(available, mode);
        },
        choice.value);
}

bool isIntrinsic(const LayoutSize& choice)
{
    return std::holds_alternative<LayoutSize::Intrinsic>(choice.value);
}

// Where a span sits along one axis of its area.
enum class Anchor
{
    start,
    middle,
    end
};

// The nine alignments in their order, as (horizontal, vertical) anchors; any
// other value sits top left.
std::pair<Anchor, Anchor> anchorsOf(std::int32_t alignment)
{
    switch (alignment)
    {
    case Alignment::centred:
        return {Anchor::middle, Anchor::middle};
    case Alignment::centredLeft:
        return {Anchor::start, Anchor::middle};
    case Alignment::centredRight:
        return {Anchor::end, Anchor::middle};
    case Alignment::centredTop:
        return {Anchor::middle, Anchor::start};
    case Alignment::centredBottom:
        return {Anchor::middle, Anchor::end};
    case Alignment::topRight:
        return {Anchor::end, Anchor::start};
    case Alignment::bottomLeft:
        return {Anchor::start, Anchor::end};
    case Alignment::bottomRight:
        return {Anchor::end, Anchor::end};
    case Alignment::topLeft:
    default:
        return {Anchor::start, Anchor::start};
    }
}

// Start of a span of `size` in an area at `origin` of `extent`; centring
// halves with truncation toward zero.
std::int64_t place(Anchor anchor, std::int64_t origin, std::int64_t extent, std::int64_t size)
{
    switch (anchor)
    {
    case Anchor::middle:
        return origin + (extent - size) / 2;
    case Anchor::end:
        return origin + extent - size;
    case Anchor::start:
    default:
        return origin;
    }
}
} // namespace

juce::Rectangle<int> NativeComponentWrapper::setBounds(juce::Rectangle<int> allotted)
{
    if (!native)
        return {};
    const LayoutProps* layout = lastDesc && lastDesc->get() != nullptr ? lastDesc->get()->layout() : nullptr;
    if (layout == nullptr)
        return native->setBounds(allotted);

    // The margin never takes more than half of the smaller side.
    const std::int64_t margin =
        std::min<std::int64_t>(layout->margin, std::min(allotted.getWidth(), allotted.getHeight()) / 2);
    const std::int64_t areaX = std::int64_t(allotted.getX()) + margin;
    const std::int64_t areaY = std::int64_t(allotted.getY()) + margin;
    const int areaWidth = la::subtract(allotted.getWidth(), 2 * margin);
    const int areaHeight = la::subtract(allotted.getHeight(), 2 * margin);

    SizeHint intrinsic;
    if (isIntrinsic(layout->width) || isIntrinsic(layout->height))
        intrinsic = native->getIntrinsicSize();
    const int width = sizeFor(layout->width, areaWidth, intrinsic.width);
    const int height = sizeFor(layout->height, areaHeight, intrinsic.height);

    const auto [horizontal, vertical] = anchorsOf(layout->alignment);
    const std::int64_t x = place(horizontal, areaX, areaWidth, width) + layout->x;
    const std::int64_t y = place(vertical, areaY, areaHeight, height) + layout->y;
    return native->setBounds({la::clampToInt(x), la::clampToInt(y), width, height});
}

NativeComponentWrapper makeNativeComponentWrapperForDescriptor(ComponentContext&& context,
                                                               const CDesc& description)
{
    const CDescImplBase* node = description.get();
    if (node == nullptr)
        throw std::invalid_argument("An empty description describes no component");

    auto created = node->create(std::move(context));
    NativeComponentWrapper wrapper;
    wrapper.native = std::move(created.first);
    wrapper.lastDesc = node->clone();
    wrapper.updater = [propsUpdater = std::move(created.second)](const CDesc& next)
    { propsUpdater(next.get()->props()); };
    return wrapper;
}

namespace
{
bool describesSameType(const NativeComponentWrapper& slot, const CDescImplBase& node)
{
    return slot.native && slot.lastDesc && slot.lastDesc->get() != nullptr &&
           slot.lastDesc->get()->type() == node.type();
}

// Equal descriptions cost nothing: the native is not touched.
void updateIfChanged(NativeComponentWrapper& slot, const CDesc& description)
{
    const CDescImplBase* last = slot.lastDesc->get();
    if (last != description.get() && !last->equals(*description.get()))
        slot.update(description);
}

std::string pathText(const std::vector<ComponentKey>& path)
{
    std::string text;
    for (const auto& key : path)
    {
        text += '/';
        text += keyToString(key);
    }
    return text.empty() ? "/" : text;
}
} // namespace

bool ComponentContext::reconcileChild(NativeComponentWrapper& slot, const CDesc& description) const
{
    const CDescImplBase* node = description.get();
    if (node == nullptr)
    {
        // Nothing described: the slot empties.
        const bool hadNative = slot.native != nullptr;
        slot.reset();
        return hadNative;
    }
    if (describesSameType(slot, *node))
    {
        updateIfChanged(slot, description);
        return false;
    }
    // The new native exists before the move-assignment deletes the old one;
    // a creation that throws leaves the slot as it was.
    NativeComponentWrapper replacement =
        makeNativeComponentWrapperForDescriptor(makeChildContext(node->key()), description);
    slot = std::move(replacement);
    return true;
}

// All or nothing: the new list is planned aside, and the parent's list is
// replaced only when every creation has succeeded. Until then every old
// wrapper stays where it was, so a failure leaves the list exactly as before
// (the same natives in the same order), deletes what this call created and
// lets the exception go on to whoever started the render.
bool ComponentContext::reconcileChildren(
    std::vector<std::pair<ComponentKey, NativeComponentWrapper>>& children,
    const std::vector<CDesc>& descriptions) const
{
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    struct Claim
    {
        std::size_t oldIndex = none;
        bool claimed = false; // taken by a new description in this call
    };
    std::unordered_map<ComponentKey, Claim> index(children.size() + descriptions.size());
    for (std::size_t i = 0; i < children.size(); ++i)
        index.try_emplace(children[i].first, Claim{i, false});

    struct Planned
    {
        ComponentKey key;
        std::size_t oldIndex = none; // none: `created` holds a new native
        NativeComponentWrapper created;
    };
    std::vector<Planned> plan;
    plan.reserve(descriptions.size());
    std::vector<std::pair<ComponentKey, NativeComponentWrapper>> next;
    next.reserve(descriptions.size());

    std::int32_t ordinal = 0;
    std::optional<ComponentKey> firstRepeat;
    int repeats = 0;

    for (const CDesc& description : descriptions)
    {
        const CDescImplBase* node = description.get();
        if (node == nullptr)
            continue; // an empty entry describes nothing and takes no ordinal

        ComponentKey key = node->key();
        if (std::holds_alternative<std::monostate>(key))
            key = AutoAssignedID{ordinal++};

        Claim& claim = index.try_emplace(key).first->second;
        if (claim.claimed)
        {
            // A repeated key never reaches the child its first occurrence
            // took: it gets a child of its own.
            if (!firstRepeat)
                firstRepeat = key;
            ++repeats;
        }
        else
        {
            claim.claimed = true;
            if (claim.oldIndex != none && describesSameType(children[claim.oldIndex].second, *node))
            {
                updateIfChanged(children[claim.oldIndex].second, description);
                plan.push_back({std::move(key), claim.oldIndex, {}});
                continue;
            }
        }
        NativeComponentWrapper created =
            makeNativeComponentWrapperForDescriptor(makeChildContext(key), description);
        plan.push_back({std::move(key), none, std::move(created)});
    }

    if (firstRepeat)
        LOG_WARNING("Repeated key \"" << keyToString(*firstRepeat) << "\" among the children of "
                                      << pathText(path) << ": " << repeats
                                      << " repeat(s) made components of their own");

    bool changed = plan.size() != children.size();
    for (std::size_t i = 0; i < plan.size(); ++i)
        changed = changed || plan[i].oldIndex != i;

    for (Planned& planned : plan)
        next.emplace_back(std::move(planned.key), planned.oldIndex == none
                                                      ? std::move(planned.created)
                                                      : std::move(children[planned.oldIndex].second));
    children.swap(next);
    // What was not taken over (vanished keys, replaced types) goes now, in
    // its old order, after the new natives of the same keys were made.
    for (auto& left : next)
        left.second.reset();
    return changed;
}

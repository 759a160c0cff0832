#pragma once

// The description tree. A component is described by a plain props record, and
// render functions return trees of CDesc handles that own such records. The
// reconciler compares a new tree with the previous one by type, key and
// equality, and creates or updates the components the nodes describe.
//
// Props records are plain aggregates with value semantics and a memberwise
// operator==. Nearly all begin with `ComponentKey key` and `LayoutProps
// layout`; a record without `key` reads as unkeyed, one without `layout` has no
// layout block. A props type with a member named `render` is a composite,
// hosted by the registry's composite factory; every other type is a native,
// made by the factory registered for it.
//
// Trees are built, compared and turned into components on the message thread.

#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/nativeComponent.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/component/typeName.h"

#include <any>
#include <concepts>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

class CDesc;

// A node of the tree, one implementation per props type.
class CDescImplBase
{
public:
    virtual ~CDescImplBase() = default;

    // The props type.
    virtual const std::type_info& type() const = 0;
    // Same props type and equal props.
    virtual bool equals(const CDescImplBase& other) const = 0;
    virtual ComponentKey key() const = 0;
    // Null for a props type without layout block; valid while the node lives.
    virtual const LayoutProps* layout() const = 0;
    // Makes the component the node describes, with the context moved into it.
    // The new native has been given the node's props once.
    virtual NativeComponentRegistry::Created create(ComponentContext&& context) const = 0;
    // A new node with a copy of the props.
    virtual CDesc clone() const = 0;
    // A NativeComponentRegistry::ConstRefBox pointing at this node's props.
    virtual std::any props() const = 0;
};

// Composites are told apart by their render member. A props type for which
// that test is wrong can specialise this.
template <typename T> inline constexpr bool isCompositeProps = requires
{
    &T::render;
};

template <typename T>
concept PropsRecord =
    std::is_class_v<T> && std::is_aggregate_v<T> && std::copy_constructible<T> && EqualityComparableValue<T>;

// What a CDesc can be made from: a props record, by value or reference.
template <typename T>
concept DescribedBy = PropsRecord<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, CDesc>;

template <typename T> class CDescImpl final : public CDescImplBase
{
public:
    explicit CDescImpl(T propsValue) : propsRecord(std::move(propsValue)) {}

    const std::type_info& type() const override { return typeid(T); }

    bool equals(const CDescImplBase& other) const override
    {
        return other.type() == typeid(T) && static_cast<const CDescImpl&>(other).propsRecord == propsRecord;
    }

    ComponentKey key() const override
    {
        if constexpr (requires { propsRecord.key; })
            return propsRecord.key;
        else
            return {};
    }

    const LayoutProps* layout() const override
    {
        if constexpr (requires { propsRecord.layout; })
            return &propsRecord.layout;
        else
            return nullptr;
    }

    NativeComponentRegistry::Created create(ComponentContext&& context) const override;

    CDesc clone() const override;

    std::any props() const override { return NativeComponentRegistry::ConstRefBox<T>{&propsRecord}; }

    const T& getProps() const { return propsRecord; }

private:
    T propsRecord;
};

// The owning handle of one node: empty, or the only owner of its node. Copies
// are deep; a moved-from handle is empty.
class CDesc
{
public:
    CDesc() = default;

    // From a props record; a braced list of props records becomes a child list.
    template <DescribedBy T>
    CDesc(T&& props) : node(std::make_unique<CDescImpl<std::remove_cvref_t<T>>>(std::forward<T>(props)))
    {
    }

    CDesc(const CDesc& other) : CDesc(other.node ? other.node->clone() : CDesc()) {}
    CDesc(CDesc&& other) noexcept = default;
    CDesc& operator=(const CDesc& other)
    {
        if (this != &other)
            *this = CDesc(other);
        return *this;
    }
    CDesc& operator=(CDesc&& other) noexcept = default;
    ~CDesc() = default;

    // The node, or null.
    CDescImplBase* get() const { return node.get(); }

    // The same node (two empty handles included), or both hold nodes and the
    // left one's equals says so.
    friend bool operator==(const CDesc& a, const CDesc& b)
    {
        if (a.node == b.node)
            return true;
        return a.node != nullptr && b.node != nullptr && a.node->equals(*b.node);
    }

private:
    std::unique_ptr<CDescImplBase> node;
};

template <typename T> CDesc CDescImpl<T>::clone() const
{
    return CDesc(propsRecord);
}

template <typename T> NativeComponentRegistry::Created CDescImpl<T>::create(ComponentContext&& context) const
{
    if constexpr (isCompositeProps<T>)
    {
        return NativeComponentRegistry::createCompositeComponent<T>(std::move(context),
                                                                    ComparableAny(propsRecord));
    }
    else
    {
        const NativeComponentRegistry::NativeFactory factory =
            context.registry == nullptr ? nullptr : context.registry->findNativeFactory(typeid(T));
        if (factory == nullptr)
            throw std::runtime_error("Component not registered for type: " + readableTypeName(typeid(T)));
        return factory(std::move(context), props());
    }
}

// Composite nodes are created through NativeComponentRegistry::createCompositeComponent<T>,
// a template that every file making composite descriptions must see.
#include "ui/core/component/compositeComponentFunctions.h"

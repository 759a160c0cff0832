#pragma once

// A type-erased value that remembers how to compare itself. The UI framework
// decides what to re-render by comparing values whose types it does not know
// (composite props, component state, event arguments, action records), so each
// value carries the equality of the type it was made from.
//
// Comparison is exact: values of different held types are unequal (an int 1 is
// not a long 1 nor a double 1.0), and nothing is converted.

#include "ui/core/component/typeName.h"

#include <any>
#include <concepts>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

// Decided when a type is first held: whether its values can be compared with ==.
template <typename T>
concept EqualityComparableValue = std::equality_comparable<T>;

class ComparableAny;

// Anything copyable but a ComparableAny itself.
template <typename T>
concept HeldValue =
    !std::is_same_v<std::decay_t<T>, ComparableAny> && std::copy_constructible<std::decay_t<T>>;

class ComparableAny
{
public:
    using EqualFn = bool (*)(const std::any&, const std::any&);

    // Empty: equal to another empty value only.
    ComparableAny() noexcept = default;

    template <HeldValue T>
    explicit ComparableAny(T&& v) : value(std::forward<T>(v)), equalFn(&typedEquals<std::decay_t<T>>)
    {
    }

    ComparableAny(const ComparableAny&) = default;
    // The source is left empty.
    ComparableAny(ComparableAny&& other) noexcept
        : value(std::move(other.value)), equalFn(std::exchange(other.equalFn, &emptyEquals))
    {
        other.value.reset();
    }

    // Copies the source completely before touching this value, so a copy
    // that throws leaves this value as it was.
    ComparableAny& operator=(const ComparableAny& other)
    {
        ComparableAny copy(other);
        value = std::move(copy.value);
        equalFn = copy.equalFn;
        return *this;
    }

    ComparableAny& operator=(ComparableAny&& other) noexcept
    {
        if (this != &other)
        {
            value = std::move(other.value);
            other.value.reset();
            equalFn = std::exchange(other.equalFn, &emptyEquals);
        }
        return *this;
    }

    // The left operand's equality decides.
    friend bool operator==(const ComparableAny& a, const ComparableAny& b)
    {
        return a.equalFn(a.value, b.value);
    }

    // The equality of values made from T: false when the held types differ
    // (an empty value holds void); else T's operator== on the held values in
    // place; for a T without operator== the comparison throws.
    template <typename T> static bool typedEquals(const std::any& a, const std::any& b)
    {
        if (a.type() != b.type())
            return false;
        if constexpr (EqualityComparableValue<T>)
            return std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
        else
            throw std::runtime_error("Can't compare values of type " + readableTypeName(typeid(T)));
    }

    // Access with std::any_cast and the exact type; a wrong type throws
    // std::bad_any_cast.
    std::any value;
    EqualFn equalFn = &emptyEquals;

private:
    static bool emptyEquals(const std::any& a, const std::any& b) { return !a.has_value() && !b.has_value(); }
};

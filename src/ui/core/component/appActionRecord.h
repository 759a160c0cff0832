/*
 * Works in two stages. At compile time fieldCount finds how many fields a record type has and
 * fieldTypesOf turns them into a tuple of types. At run time makeRecord uses both to read one
 * argument per field and brace-initialise the record, which it returns inside a ComparableAny.
 * makeAppAction stores the address of makeRecord as an external action's maker, so its signature
 * must match ActionBase::ExternalMaker.
 */
#pragma once

// Application action records are plain aggregates (one type per user
// intention); an external action builds one from the event's arguments. The
// fields are counted by trying braced initialisation with more and more
// stand-ins, and their exact types are read through a structured binding, which
// also fails to compile if the count is wrong. Each field is then initialised
// from an argument of exactly its type: nothing is converted.

#include "ui/core/component/comparableAny.h"

#include <any>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace appActionRecord
{

// Claims to convert to whatever type a field has. The operator has no definition because it is
// used only inside a requires expression, which is never evaluated.
struct AnyField
{
    template <typename T> operator T() const;
};

// True when A accepts as many initialisers as there are indices. Since A is a template parameter,
// a list that does not fit makes the requires expression false instead of stopping the build.
template <typename A, std::size_t... I> constexpr bool bracesTake(std::index_sequence<I...>)
{
    // The comma expression discards each index and leaves one AnyField in its place, so indices 0
    // and 1 test A{AnyField{}, AnyField{}}.
    return requires
    {
        A{(void(I), AnyField{})...};
    };
}

// Tied to the branches of fieldTypesOf, which end at 16. Raising it needs a new branch for each
// added count and a new assertion text.
inline constexpr std::size_t maxRecordFields = 16;

// Tries one more initialiser at each step and returns the last count that worked. For a record of
// an int and a string, one and two initialisers pass and three fail, giving 2. The search ends at
// the first refusal, so the shorter lists must be valid as well: fields left without an
// initialiser have to accept an empty one.
template <typename A, std::size_t N = 0> constexpr std::size_t fieldCount()
{
    // Ends the recursion just past the limit: a record of 17 fields, or of 20, yields 17, which is
    // enough to trip the assertion in fieldTypesOf.
    if constexpr (N > maxRecordFields)
        return N;
    else if constexpr (bracesTake<A>(std::make_index_sequence<N + 1>()))
        return fieldCount<A, N + 1>();
    else
        return N;
}

// Removes const and references from a field's declared type, so a const int field is looked up as
// an int argument.
template <typename T> using Field = std::remove_cvref_t<T>;

// Exists for its return type alone; FieldTypes names it inside decltype, so the body is compiled
// but not run. The branches must stay if constexpr: a structured binding with the wrong number of
// names does not compile, and only the matching branch is instantiated.
template <typename A> auto fieldTypesOf(A& record)
{
    constexpr std::size_t count = fieldCount<A>();
    static_assert(count <= maxRecordFields, "application action records have at most 16 fields");
    // A structured binding needs at least one name, so an empty record gets its own branch.
    if constexpr (count == 0)
        return std::type_identity<std::tuple<>>{};
    else if constexpr (count == 1)
    {
        // Binding by reference avoids copying the record. The names appear only inside decltype,
        // hence maybe_unused.
        [[maybe_unused]] auto& [f0] = record;
        // Wrapping the tuple in type_identity returns the types without constructing a tuple, so
        // fields need no default constructor.
        return std::type_identity<std::tuple<Field<decltype(f0)>>>{};
    }
    else if constexpr (count == 2)
    {
        [[maybe_unused]] auto& [f0, f1] = record;
        return std::type_identity<std::tuple<Field<decltype(f0)>, Field<decltype(f1)>>>{};
    }
    else if constexpr (count == 3)
    {
        // The tuple keeps declaration order, which later pairs each type with an argument
        // position: fields int, string, bool give int at 0, string at 1 and bool at 2.
        [[maybe_unused]] auto& [f0, f1, f2] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>>>{};
    }
    else if constexpr (count == 4)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>>>{};
    }
    else if constexpr (count == 5)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4] = record;
        return std::type_identity<std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>,
                                             Field<decltype(f3)>, Field<decltype(f4)>>>{};
    }
    else if constexpr (count == 6)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>>>{};
    }
    else if constexpr (count == 7)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>>>{};
    }
    else if constexpr (count == 8)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>>>{};
    }
    else if constexpr (count == 9)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
                       Field<decltype(f8)>>>{};
    }
    else if constexpr (count == 10)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
                       Field<decltype(f8)>, Field<decltype(f9)>>>{};
    }
    else if constexpr (count == 11)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
                       Field<decltype(f8)>, Field<decltype(f9)>, Field<decltype(f10)>>>{};
    }
    else if constexpr (count == 12)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11] = record;
        return std::type_identity<std::tuple<
            Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
            Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
            Field<decltype(f8)>, Field<decltype(f9)>, Field<decltype(f10)>, Field<decltype(f11)>>>{};
    }
    else if constexpr (count == 13)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
                       Field<decltype(f8)>, Field<decltype(f9)>, Field<decltype(f10)>, Field<decltype(f11)>,
                       Field<decltype(f12)>>>{};
    }
    else if constexpr (count == 14)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
                       Field<decltype(f8)>, Field<decltype(f9)>, Field<decltype(f10)>, Field<decltype(f11)>,
                       Field<decltype(f12)>, Field<decltype(f13)>>>{};
    }
    else if constexpr (count == 15)
    {
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] = record;
        return std::type_identity<
            std::tuple<Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
                       Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
                       Field<decltype(f8)>, Field<decltype(f9)>, Field<decltype(f10)>, Field<decltype(f11)>,
                       Field<decltype(f12)>, Field<decltype(f13)>, Field<decltype(f14)>>>{};
    }
    else if constexpr (count == 16)
    {
        // The last branch, for a count equal to maxRecordFields.
        [[maybe_unused]] auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15] =
            record;
        return std::type_identity<std::tuple<
            Field<decltype(f0)>, Field<decltype(f1)>, Field<decltype(f2)>, Field<decltype(f3)>,
            Field<decltype(f4)>, Field<decltype(f5)>, Field<decltype(f6)>, Field<decltype(f7)>,
            Field<decltype(f8)>, Field<decltype(f9)>, Field<decltype(f10)>, Field<decltype(f11)>,
            Field<decltype(f12)>, Field<decltype(f13)>, Field<decltype(f14)>, Field<decltype(f15)>>>{};
    }
}

// A type_identity around the tuple of field types, not the tuple itself; readRecord takes it in
// that form.
template <typename A> using FieldTypes = decltype(fieldTypesOf(std::declval<A&>()));

// The argument at the field's position, exactly of the field's type; a
// ComparableAny field takes the argument as it is. Missing: std::bad_any_cast.
template <typename T> const T& readField(const std::vector<ComparableAny>& args, std::size_t index)
{
    // Indexing a vector past its end is undefined, so the length is checked first. Throwing the
    // same exception as a wrong type gives callers a single failure to expect.
    if (index >= args.size())
        throw std::bad_any_cast();
    if constexpr (std::is_same_v<T, ComparableAny>)
        return args[index];
    else
        return std::any_cast<const T&>(args[index].value);
}

// The unnamed parameters carry no data; they let the compiler deduce Fields and I. Both packs
// expand together and must have equal length, which holds because makeRecord derives each from
// fieldCount.
template <typename A, typename... Fields, std::size_t... I>
A readRecord(const std::vector<ComparableAny>& args, std::type_identity<std::tuple<Fields...>>,
             std::index_sequence<I...>)
{
    // Field 0 reads args[0], field 1 reads args[1], and so on. Arguments beyond the last field are
    // ignored: two fields and three arguments leave args[2] unread. An int argument for a float
    // field throws instead of converting.
    return A{readField<Fields>(args, I)...};
}

// The one maker of records of type A: the first field from the first
// argument, and so on; a missing or wrongly typed argument throws
// std::bad_any_cast; a record without fields ignores the arguments.
template <typename A> ComparableAny makeRecord(const std::vector<ComparableAny>& args)
{
    constexpr std::size_t count = fieldCount<A>();
    // The default-constructed FieldTypes object is only a tag for choosing the field types.
    return ComparableAny(readRecord<A>(args, FieldTypes<A>{}, std::make_index_sequence<count>()));
}

} // namespace appActionRecord

/*
 * Checks that the records dispatched by makeAppAction makers compare by value, and that bad
 * arguments stop a dispatch. Sample supplies two values per field type, argsOf turns a kind's
 * field types into an argument vector, and kindOf packs that with the maker into a row of the
 * table. The tests walk this table, built from AllKinds, so a kind joins them by being in that
 * list. The fixture's context callback appends to one shared vector, which has to be cleared
 * before a maker runs if its result is to be told from earlier ones.
 */
#include "ui/appActions/appActions.h"

#include "ui/core/component/textNatives.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

namespace appActionsTest
{
namespace
{
using namespace appActions;

// Two different values of every field type the records use (variant 0 and 1).
// An optional's second value is "absent" and a list's second value has one
// element more, so changing a field also covers those two differences. A
// field type missing here fails to compile, so a new kind cannot slip past
// the tables below.
template <typename T> struct Sample;

template <> struct Sample<qdx::core::UUID>
{
    static qdx::core::UUID make(int v)
    {
        return qdx::core::UUID(qdx::core::UUID::Bytes{std::uint8_t(0x10 + v), 7});
    }
};
template <> struct Sample<std::string>
{
    static std::string make(int v) { return v == 0 ? "first" : "second"; }
};
template <> struct Sample<bool>
{
    static bool make(int v) { return v == 0; }
};
template <> struct Sample<std::int32_t>
{
    static std::int32_t make(int v) { return 30 + v; }
};
template <> struct Sample<double>
{
    static double make(int v) { return 0.25 + v; }
};
template <> struct Sample<ParamValue>
{
    // Both variants read as 0.5, one as a number and one as text, so the records differ only if
    // the comparison looks at the type held as well.
    static ParamValue make(int v) { return v == 0 ? ParamValue(0.5) : ParamValue(std::string("0.5")); }
};
template <> struct Sample<Dot>
{
    static Dot make(int v) { return Dot{1, std::uint64_t(2 + v)}; }
};
template <> struct Sample<signalFlow::Cursor>
{
    // The path stays the same and only the last member moves from 0 to 1.
    static signalFlow::Cursor make(int v) { return signalFlow::Cursor{{1, 0, 2}, v}; }
};
template <> struct Sample<CDesc>
{
    // Builds a fresh label per call with a fixed key, so two calls with the same variant give
    // separate but equal descriptions, and the variants differ in text alone.
    static CDesc make(int v)
    {
        ui::declarative::Label label;
        label.key = ComponentKey("message");
        label.text = UIString(std::string(v == 0 ? "Saved" : "Not saved"));
        return CDesc(std::move(label));
    }
};
template <> struct Sample<LibraryInsertLocation>
{
    static LibraryInsertLocation make(int v)
    {
        return v == 0 ? LibraryInsertLocation::Before : LibraryInsertLocation::After;
    }
};
template <> struct Sample<LibraryItem::Type>
{
    static LibraryItem::Type make(int v)
    {
        return v == 0 ? LibraryItem::Type::CabIR : LibraryItem::Type::ReverbIR;
    }
};
template <> struct Sample<backendAPI::SearchSortOrder>
{
    static backendAPI::SearchSortOrder make(int v)
    {
        return v == 0 ? backendAPI::SearchSortOrder::Latest : backendAPI::SearchSortOrder::Popular;
    }
};
template <> struct Sample<signalFlow::CaptureRouting>
{
    static signalFlow::CaptureRouting make(int v) { return signalFlow::CaptureRouting{2 + v, 0, 0, 1, -1}; }
};
template <> struct Sample<signalFlow::CaptureMode::Monitor>
{
    static signalFlow::CaptureMode::Monitor make(int v)
    {
        return v == 0 ? signalFlow::CaptureMode::Monitor::SampleLoop
                      : signalFlow::CaptureMode::Monitor::CalibrationTone;
    }
};
template <> struct Sample<CaptureConfig>
{
    static CaptureConfig make(int v)
    {
        return CaptureConfig{CaptureParameters::Type::Amp, 1.5f + float(v), std::nullopt};
    }
};
template <> struct Sample<CaptureMetadata>
{
    static CaptureMetadata make(int v)
    {
        return CaptureMetadata{v == 0 ? "Plexi" : "Tweed", "", {{"gain", "7"}}, "", ""};
    }
};
template <> struct Sample<Metadata>
{
    static Metadata make(int v)
    {
        return Metadata{v == 0 ? "warm" : "cold", std::vector<std::string>{"crunch"}, std::nullopt};
    }
};
template <> struct Sample<ImportFilesIntoLibrary::Entry>
{
    static ImportFilesIntoLibrary::Entry make(int v)
    {
        // The path is the same in both variants, so a comparison that stopped there would miss the
        // change.
        return ImportFilesIntoLibrary::Entry{"/tmp/cab.wav", Sample<LibraryItem::Type>::make(v)};
    }
};
template <typename T> struct Sample<std::optional<T>>
{
    static std::optional<T> make(int v)
    {
        // T's second sample is not used here: an optional string goes from "first" to absent, not
        // to "second".
        return v == 0 ? std::optional<T>(Sample<T>::make(0)) : std::nullopt;
    }
};
template <typename T> struct Sample<std::vector<T>>
{
    static std::vector<T> make(int v)
    {
        // Variant 1 keeps variant 0 as its prefix, {first} against {first, second}, so comparing
        // only the shared length would wrongly find them equal.
        std::vector<T> list{Sample<T>::make(0)};
        if (v != 0)
            list.push_back(Sample<T>::make(1));
        return list;
    }
};
template <typename... Args> struct Sample<Action<Args...>>
{
    static Action<Args...> make(int v)
    {
        return Action<Args...>(std::string(v == 0 ? "reply" : "other reply"));
    }
};

// An argument of another type than the field's: an int, or for an int field a long.
template <typename T> ComparableAny wrongArgument()
{
    // std::any_cast wants the exact type and does no numeric conversion, so a long holding 1 fails
    // for an int field although the value would fit. The plain int used elsewhere would be the
    // right type there, hence the branch.
    if constexpr (std::is_same_v<T, std::int32_t>)
        return ComparableAny(std::int64_t(1));
    else
        return ComparableAny(1);
}

// What the table knows of one kind, made from its type.
struct Kind
{
    std::string name;
    std::type_index type;
    // Valid field indices for args and wrongArgs run from 0 to fieldCount - 1.
    std::size_t fieldCount;
    Action<> maker; // makeAppAction of the kind
    // The event's arguments: every field's first sample, but `changed`'s second.
    std::function<std::vector<ComparableAny>(std::size_t changed)> args;
    // The same with the argument of `field` of a wrong type.
    std::function<std::vector<ComparableAny>(std::size_t field)> wrongArgs;
};

// The largest std::size_t matches no field index, so passing it leaves the arguments unchanged or
// correctly typed.
constexpr std::size_t noField = std::size_t(-1);

template <typename A, typename... Fields, std::size_t... I>
std::vector<ComparableAny> argsOf(std::type_identity<std::tuple<Fields...>>, std::index_sequence<I...>,
                                  std::size_t changed, std::size_t wrong)
{
    // The comma fold runs left to right, which keeps arguments in field order. With three fields,
    // changed = 1 and wrong = noField, the samples are 0, 1, 0. A field-less kind yields an empty
    // vector.
    std::vector<ComparableAny> args;
    ((args.push_back(I == wrong ? wrongArgument<Fields>()
                                : ComparableAny(Sample<Fields>::make(I == changed ? 1 : 0)))),
     ...);
    return args;
}

template <typename A> Kind kindOf()
{
    // Must be a constant expression because it is a template argument of make_index_sequence
    // below.
    constexpr std::size_t count = appActionRecord::fieldCount<A>();
    const auto args = [](std::size_t changed, std::size_t wrong) {
        return argsOf<A>(appActionRecord::FieldTypes<A>{}, std::make_index_sequence<count>(), changed, wrong);
    };
    // The two lambdas copy args, since they outlive this call inside the returned Kind.
    return Kind{readableTypeName(typeid(A)),
                std::type_index(typeid(A)),
                count,
                makeAppAction<A>(),
                [args](std::size_t changed) { return args(changed, noField); },
                [args](std::size_t field) { return args(noField, field); }};
}

template <typename... Kinds> std::vector<Kind> kindsOf(KindList<Kinds...>)
{
    // Braced initialization evaluates in order, so the table follows the order of the kind list.
    return {kindOf<Kinds>()...};
}

class ActionRecords : public ::testing::Test
{
protected:
    ActionRecords()
    {
        context.dispatchExternalAction = [this](const ComparableAny& record)
        { dispatched.push_back(record); };
    }

    // Runs the kind's maker as an event with these arguments does; the
    // record it dispatched. A maker that throws dispatches nothing.
    ComparableAny make(const Kind& kind, const std::vector<ComparableAny>& args)
    {
        // Without this, records from an earlier call would break the count and front() would
        // return a stale one.
        dispatched.clear();
        kind.maker.invoke(context, args);
        // EXPECT rather than ASSERT, because a fatal assertion needs a void function. The next
        // line therefore has to handle an empty vector itself.
        EXPECT_EQ(dispatched.size(), 1u);
        return dispatched.empty() ? ComparableAny() : dispatched.front();
    }

    const std::vector<Kind> kinds = kindsOf(AllKinds{});
    ComponentContext context;
    std::vector<ComparableAny> dispatched;
};

TEST_F(ActionRecords, TheFamilyHasSeventyKindsOfTheirOwnTypes)
{
    // The size alone would accept a kind listed twice: the list would still hold 70 while the set
    // below held 69. Adding a kind means updating both numbers.
    static_assert(AllKinds::size == 70);
    std::set<std::type_index> types;
    for (const auto& kind : kinds)
        types.insert(kind.type);
    EXPECT_EQ(types.size(), 70u);
}

TEST_F(ActionRecords, ARecordMadeFromItsFieldsEqualsOneMadeFromEqualFieldsAndNoRecordOfAnotherKind)
{
    std::vector<ComparableAny> records;
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        records.push_back(make(kind, kind.args(noField)));
        // Fatal, so the pairwise loop below runs only when records and kinds line up index by
        // index.
        ASSERT_EQ(records.back().value.type(), kind.type);
        // Made again from equal (not the same) arguments, and copied: actions
        // and descriptions compare by value, not by identity.
        const ComparableAny again = make(kind, kind.args(noField));
        EXPECT_TRUE(records.back() == again);
        const ComparableAny copy = records.back();
        EXPECT_TRUE(copy == records.back());
    }
    // Field-less kinds included: Undo is not Redo.
    for (std::size_t i = 0; i < kinds.size(); ++i)
        for (std::size_t j = 0; j < kinds.size(); ++j)
        {
            // Both orders of a pair are compared, 70 * 70 - 70 = 4830 checks. The records all use
            // first samples, so kinds with the same field types hold equal values and only their
            // type separates them.
            if (i == j)
                continue;
            EXPECT_FALSE(records[i] == records[j]) << kinds[i].name << " against " << kinds[j].name;
        }
}

TEST_F(ActionRecords, AnyOneFieldChangedMakesTheRecordsUnequal)
{
    for (const auto& kind : kinds)
    {
        const ComparableAny original = make(kind, kind.args(noField));
        for (std::size_t field = 0; field < kind.fieldCount; ++field)
        {
            const ComparableAny changed = make(kind, kind.args(field));
            // Checked in both directions, since an equality that ignored a field on one side could
            // pass one of them.
            EXPECT_FALSE(original == changed) << kind.name << ", field " << field;
            EXPECT_FALSE(changed == original) << kind.name << ", field " << field;
        }
    }

    // The differences users meet most, written out.
    const LibraryPath presetPath{Dot{1, 4}};
    struct Case
    {
        const char* name;
        ComparableAny a;
        ComparableAny b;
    };
    // Within a pair only one field differs. The two overlay descriptions are built separately but
    // equal, which leaves the action as the only difference.
    const std::vector<Case> cases = {
        {"another overlay action",
         ComparableAny(ShowOverlay{Sample<CDesc>::make(0), Action<>(std::string("dismiss"))}),
         ComparableAny(ShowOverlay{Sample<CDesc>::make(0), Action<>(std::string("retry"))})},
        {"one more tag",
         ComparableAny(
             SearchPresetLibrary{"fuzz", {"vintage"}, std::nullopt, backendAPI::SearchSortOrder::Latest}),
         ComparableAny(SearchPresetLibrary{
             "fuzz", {"vintage", "bass"}, std::nullopt, backendAPI::SearchSortOrder::Latest})},
        {"a library item with and without its path",
         ComparableAny(
             LoadLibraryItem{Sample<qdx::core::UUID>::make(0), Sample<qdx::core::UUID>::make(1), presetPath}),
         ComparableAny(LoadLibraryItem{Sample<qdx::core::UUID>::make(0), Sample<qdx::core::UUID>::make(1),
                                       std::nullopt})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(c.a == c.b) << c.name;
}

TEST_F(ActionRecords, AWronglyTypedOrMissingArgumentIsABadCastAndDispatchesNothing)
{
    for (const auto& kind : kinds)
    {
        for (std::size_t field = 0; field < kind.fieldCount; ++field)
        {
            dispatched.clear();
            // Invokes the maker directly because make() expects exactly one dispatch. The other
            // arguments are right, so a wrong last field also shows that nothing is dispatched
            // before the casts are done.
            EXPECT_THROW(kind.maker.invoke(context, kind.wrongArgs(field)), std::bad_any_cast)
                << kind.name << ", field " << field;
            EXPECT_TRUE(dispatched.empty()) << kind.name;
        }
        // A field-less kind has no argument to leave out, and pop_back on an empty vector is
        // undefined.
        if (kind.fieldCount > 0)
        {
            auto tooFew = kind.args(noField);
            tooFew.pop_back();
            dispatched.clear();
            EXPECT_THROW(kind.maker.invoke(context, tooFew), std::bad_any_cast) << kind.name;
            EXPECT_TRUE(dispatched.empty()) << kind.name;
        }
    }

    // The slip a screen makes most: a number where a switch's flag belongs.
    dispatched.clear();
    // In plain C++ an int 1 converts to bool, but the cast out of the argument does not allow it.
    EXPECT_THROW(makeAppAction<SetTunerEnabled>().invoke(context, {ComparableAny(1)}), std::bad_any_cast);
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(ActionRecords, ArgumentsBeyondTheFieldsAreIgnored)
{
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        auto longer = kind.args(noField);
        longer.push_back(ComparableAny(std::string("extra")));
        longer.push_back(ComparableAny(3));
        // make() returns its record by value and clears the shared vector first, so the two calls
        // do not disturb each other, whichever runs first.
        EXPECT_TRUE(make(kind, longer) == make(kind, kind.args(noField)));
    }
}

} // namespace
} // namespace appActionsTest

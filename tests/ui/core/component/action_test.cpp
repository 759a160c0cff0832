/*
 * Exercises actions from construction to dispatch: values of the different kinds are built,
 * compared, copied and invoked, and what arrives at the far end is checked. The fixture shares one
 * trace, which the bound callbacks write to, and one recording dispatch, which collects external
 * actions and state mutations. Both gather results across steps, so a test clears them before it
 * checks exact contents again. Direct invoke lets exceptions out, while dispatchAction turns them
 * into log lines. The last part joins the pieces as a metadata editor would, with a shared record
 * bound into a callback that returns the change action.
 */
#include "ui/core/component/action.h"

#include "support/logLines.h"
#include "ui/core/component/recordingDispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace uiTestActions
{
// Application action records, as the action dispatcher receives them.
struct SetGain
{
    int value = 0;
    friend bool operator==(const SetGain&, const SetGain&) = default;
};
struct Mute
{
    int channel = 0;
    friend bool operator==(const Mute&, const Mute&) = default;
};
struct SyncLibrary
{
    // With no fields, two values are equal by definition, so comparing this record shows only that
    // the right type arrived.
    friend bool operator==(const SyncLibrary&, const SyncLibrary&) = default;
};
struct RenameItem
{
    // Arguments fill these fields in declaration order, so reordering them changes which argument
    // each field reads and breaks the argument lists in the tests.
    std::string name;
    int index = 0;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    ComparableAny payload;
    friend bool operator==(const RenameItem&, const RenameItem&) = default;
};

struct PanelState
{
    int level = 0;
    friend bool operator==(const PanelState&, const PanelState&) = default;
};
// Has the same layout as PanelState, but only its typeid is used, to show that the state type
// alone tells two mutations apart.
struct OtherState
{
    int level = 0;
};
} // namespace uiTestActions

namespace actionTest
{
namespace
{
using namespace uiTestActions;
using Trace = std::shared_ptr<std::vector<std::string>>;
using uiTestSupport::RecordingDispatch;

const char* const panelKey = "panel";

// Tries int, then std::string, through the pointer form of any_cast, which yields null instead of
// throwing. Other types fall through to their type name, so a long 3 is not shown as "3".
std::string describe(const ComparableAny& value)
{
    if (const auto* number = std::any_cast<int>(&value.value))
        return std::to_string(*number);
    if (const auto* text = std::any_cast<std::string>(&value.value))
        return *text;
    return readableTypeName(value.value.type());
}

// Joins the values in parentheses: an empty list gives "()", a single 5 gives "(5)" and 1 with 2
// gives "(1, 2)".
std::string describe(const std::vector<ComparableAny>& values)
{
    std::string text = "(";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + describe(values[i]);
    return text + ")";
}

// Plain functions, as callbacks must be; they write to the trace they are bound to.
void note(const Trace& trace, const std::string& what, const int& value)
{
    // The trace and the label are bound up front, which leaves the value as the one argument of
    // the call: bound to "first" and run with 7, this adds "first 7".
    trace->push_back(what + " " + std::to_string(value));
}
void noteValue(const Trace& trace, const int& value)
{
    trace->push_back("value " + std::to_string(value));
}
void noteNoArguments(const Trace& trace)
{
    trace->push_back("no arguments");
}
void noteTwo(const Trace& trace, const int& a, const int& b)
{
    trace->push_back("two " + std::to_string(a) + " " + std::to_string(b));
}
void noteText(const Trace& trace, const std::string& text)
{
    trace->push_back("text " + text);
}
void throwRuntimeError(const Trace&)
{
    throw std::runtime_error("first failed");
}
void throwInt(const Trace&)
{
    // An int is not a std::exception, so a handler for that base class does not catch it and there
    // is no message to read.
    throw 42;
}
// Writes nothing itself. It binds the value into an action that takes no arguments and returns
// that, and the line "returned 7" appears only when the returned action is run in turn.
Action<> thenNote(const Trace& trace, const int& value)
{
    return Action<>::bindArgs(Action<int>(TypeErasedFunction::bind(&note, trace, std::string("returned"))),
                              value);
}
// Takes the same bound trace as thenNote, so two actions made from the pair can differ only by
// their function.
Action<> thenNoteDoubled(const Trace& trace, const int& value)
{
    return Action<>::bindArgs(Action<int>(TypeErasedFunction::bind(&note, trace, std::string("returned"))),
                              2 * value);
}
Action<> returnsTheDefaultAction(const Trace&)
{
    return Action<>();
}
int returnsAnInt(const Trace&)
{
    return 1;
}
PanelState setLevel(const PanelState& state, const int& level)
{
    // Works on a copy, so the state passed in stays as it was and the result is a complete new
    // state.
    PanelState next = state;
    next.level = level;
    return next;
}

// Members are initialised in declaration order: the context is made from the dispatch and so must
// come after it. The dispatch holds a bare pointer to the vector, which the trace, declared first
// and destroyed last, keeps alive.
class UIActions : public ::testing::Test
{
protected:
    UIActions() { dispatch.trace = trace.get(); }

    Trace trace = std::make_shared<std::vector<std::string>>();
    RecordingDispatch dispatch;
    ComponentContext context = dispatch.makeContext();
};

TEST_F(UIActions, EveryKindOfActionRunsComparesAndCopies)
{
    // Just as empty as the fixture's trace but a different object, and shared pointers compare by
    // address, so callbacks bound to the two are unequal.
    const Trace otherTrace = std::make_shared<std::vector<std::string>>();
    auto callback = [](const Trace& t, const char* what)
    { return Action<int>(TypeErasedFunction::bind(&note, t, std::string(what))); };
    auto mutation = [](const std::type_info& stateType)
    { return Action<int>::stateMutation({panelKey}, stateType, TypeErasedFunction(&setLevel)); };

    struct Case
    {
        const char* name;
        // A factory instead of a finished action, so that each call builds from scratch and
        // equality cannot come from comparing an object with itself.
        std::function<Action<int>()> make;
        std::function<Action<int>()> makeDifferent; // unequal to make()
        // Position of the alternative in the action's storage. Adding or moving an alternative
        // shifts these numbers, along with the index 5 used further down to build storage by hand.
        std::size_t kind;
        std::vector<std::string> runWith7;
    };
    // From the state mutation on, the two actions of a case differ in one part: state type, trace,
    // function, order, bound value or drop counts. With a single argument, dropArgs<0, 1> and
    // dropArgs<1, 0> both leave nothing to pass on, yet they must compare unequal because the
    // counts belong to the value.
    const std::vector<Case> cases = {
        {"none", [] { return Action<int>(); }, [] { return Action<int>("open"); }, 0, {}},
        {"named", [] { return Action<int>("open"); }, [] { return Action<int>("close"); }, 1, {}},
        {"external action",
         [] { return makeAppAction<SetGain, int>(); },
         [] { return makeAppAction<Mute, int>(); },
         2,
         {"external action"}},
        {"state mutation",
         [&] { return mutation(typeid(PanelState)); },
         // The same path and function with another state type.
         [&] { return mutation(typeid(OtherState)); },
         3,
         {"state mutation"}},
        {"callback",
         [&] { return callback(trace, "callback"); },
         [&] { return callback(otherTrace, "callback"); },
         4,
         {"callback 7"}},
        {"callback returning an action",
         [&] { return Action<int>::fromFunction(&thenNote, trace); },
         [&] { return Action<int>::fromFunction(&thenNoteDoubled, trace); },
         5,
         {"returned 7"}},
        {"sequence",
         [&] { return Action<int>::sequence(callback(trace, "first"), callback(trace, "second")); },
         [&] { return Action<int>::sequence(callback(trace, "second"), callback(trace, "first")); },
         6,
         {"first 7", "second 7"}},
        {"bound arguments",
         [&]
         { return Action<int>::bindArgs(Action<int, int>(TypeErasedFunction::bind(&noteTwo, trace)), 1); },
         [&]
         { return Action<int>::bindArgs(Action<int, int>(TypeErasedFunction::bind(&noteTwo, trace)), 2); },
         7,
         {"two 1 7"}},
        {"dropped arguments",
         [&]
         { return Action<int>::dropArgs<0, 1>(Action<>(TypeErasedFunction::bind(&noteNoArguments, trace))); },
         [&]
         { return Action<int>::dropArgs<1, 0>(Action<>(TypeErasedFunction::bind(&noteNoArguments, trace))); },
         8,
         {"no arguments"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the vector in place, since the dispatch and the bound callbacks keep pointing at
        // this same object.
        trace->clear();
        dispatch.externalActions.clear();
        dispatch.mutations.clear();

        Action<int> action = c.make();
        EXPECT_EQ(action.kind(), c.kind);
        EXPECT_TRUE(action == c.make()) << "separately built actions are equal";
        EXPECT_FALSE(action == c.makeDifferent());

        // A copy runs alone once the original is gone: held data is copied deeply.
        const Action<int> copy = action;
        action = Action<int>();
        EXPECT_TRUE(copy == c.make());
        // For the external action and the mutation no function bound here writes to the trace;
        // their line comes from the dispatch, which was given the same vector.
        copy.invoke(context, {ComparableAny(7)});
        EXPECT_EQ(*trace, c.runWith7);
    }
}

TEST_F(UIActions, ExternalAndMutationActionsHandOnWhatTheyCarry)
{
    makeAppAction<SetGain, int>().invoke(context, {ComparableAny(7)});
    ASSERT_EQ(dispatch.externalActions.size(), 1u);
    EXPECT_TRUE(dispatch.externalActions[0] == ComparableAny(SetGain{7}));

    const auto mutation =
        Action<int>::stateMutation({panelKey}, typeid(PanelState), TypeErasedFunction(&setLevel));
    mutation.invoke(context, {ComparableAny(5)});
    ASSERT_EQ(dispatch.mutations.size(), 1u);
    const auto& received = dispatch.mutations[0];
    EXPECT_EQ(received.path, std::vector<ComponentKey>{panelKey});
    // The type is held by pointer, so it is dereferenced to compare the types themselves and not
    // two addresses.
    EXPECT_EQ(*received.stateType, typeid(PanelState));
    // Only the call's argument is handed on; the state is not among the arguments and has to be
    // put in front by whoever applies the mutation.
    EXPECT_EQ(describe(received.args), "(5)");
    // What the editor will do with it: the current state first, then the arguments.
    const auto next = received.mutation.invoke(std::vector{ComparableAny(PanelState{1}), received.args[0]});
    // Starting from level 1 with argument 5, a result of 5 shows that the argument replaced the
    // old level. The any_cast throws if the function returned another type.
    EXPECT_EQ(std::any_cast<PanelState>(next).level, 5);
}

TEST_F(UIActions, AnAppActionReadsItsFieldsFromTheArgumentsInOrderAndExactlyTyped)
{
    // Already a ComparableAny, so it goes into the argument list without a second wrapping and
    // must come back as the field unchanged.
    const ComparableAny payload(std::string("blob"));
    const std::vector<std::string> tags{"warm"};
    struct Case
    {
        const char* name;
        // The signature names no parameters, yet invoke takes a plain list, so a wrong number or
        // type of arguments shows up only at run time.
        Action<> action;
        std::vector<ComparableAny> args;
        std::optional<ComparableAny> record; // nothing: std::bad_any_cast
    };
    // Types must match exactly, without the usual conversions: 3L holds a long and fails for an
    // int field, and the description is passed as an optional string, not a bare one. A missing
    // argument fails with the same exception as a wrong type.
    const std::vector<Case> cases = {
        {"one field", makeAppAction<SetGain>(), {ComparableAny(3)}, ComparableAny(SetGain{3})},
        {"no fields ignores the arguments",
         makeAppAction<SyncLibrary>(),
         {ComparableAny(3)},
         ComparableAny(SyncLibrary{})},
        {"every field, in order",
         makeAppAction<RenameItem>(),
         {ComparableAny(std::string("Lead")), ComparableAny(2),
          ComparableAny(std::optional<std::string>("crunch")), ComparableAny(tags), payload},
         ComparableAny(RenameItem{"Lead", 2, "crunch", tags, payload})},
        {"a missing argument", makeAppAction<SetGain>(), {}, std::nullopt},
        {"a long for an int", makeAppAction<SetGain>(), {ComparableAny(3L)}, std::nullopt},
        {"too few for the last fields",
         makeAppAction<RenameItem>(),
         {ComparableAny(std::string("Lead")), ComparableAny(2)},
         std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        dispatch.externalActions.clear();
        if (c.record)
        {
            c.action.invoke(context, c.args);
            ASSERT_EQ(dispatch.externalActions.size(), 1u);
            EXPECT_TRUE(dispatch.externalActions[0] == *c.record);
        }
        else
        {
            EXPECT_THROW(c.action.invoke(context, c.args), std::bad_any_cast);
            // The record has to be complete before it is handed over, so a failed read leaves
            // nothing in the dispatch.
            EXPECT_TRUE(dispatch.externalActions.empty());
        }
    }
}

TEST_F(UIActions, CombinatorsPassOnTheArgumentsTheySay)
{
    const Action<int> noteFirst(TypeErasedFunction::bind(&noteValue, trace));

    // dropArgs of one at the end: (a, b) reaches the inner action as (a).
    const auto dropLast = Action<int, int>::dropArgs<0, 1>(noteFirst);
    dropLast.invoke(context, {ComparableAny(1), ComparableAny(2)});
    EXPECT_EQ(*trace, std::vector<std::string>{"value 1"});
    // Caught by hand because the message is checked as well as the type. Dropping one argument
    // from an empty list has to fail instead of reaching the inner action.
    try
    {
        dropLast.invoke(context, {});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "not enough args to drop");
    }

    // bindArgs of v: () reaches the inner action as (v).
    trace->clear();
    const auto bound = Action<>::bindArgs(noteFirst, 9);
    bound.invoke(context, {});
    EXPECT_EQ(*trace, std::vector<std::string>{"value 9"});

    // A callback whose action is the default one does nothing further; a
    // result other than an Action<> is refused.
    trace->clear();
    Action<>::fromFunction(&returnsTheDefaultAction, trace).invoke(context, {});
    EXPECT_TRUE(trace->empty());
    // Put together from storage at index 5, the kind whose callback returns an action, but with a
    // function that returns an int. The call itself succeeds; the cast of its result to Action<>
    // is what throws.
    const Action<> notAnAction(
        actionDetail::FromStorage{},
        ActionBase::Storage(std::in_place_index<5>,
                            ActionBase::ActionCallback{TypeErasedFunction::bind(&returnsAnInt, trace)}));
    EXPECT_THROW(notAnAction.invoke(context, {}), std::bad_any_cast);
}

TEST_F(UIActions, ASequenceRunsItsSecondActionOnlyWhenTheFirstReturns)
{
    const Action<> second(TypeErasedFunction::bind(&noteNoArguments, trace));

    // The default action does nothing and returns normally, which counts as success, so the second
    // action still runs.
    Action<>::sequence(Action<>(), second).invoke(context, {});
    EXPECT_EQ(*trace, std::vector<std::string>{"no arguments"});

    trace->clear();
    const auto failing =
        Action<>::sequence(Action<>(TypeErasedFunction::bind(&throwRuntimeError, trace)), second);
    EXPECT_THROW(failing.invoke(context, {}), std::runtime_error);
    EXPECT_TRUE(trace->empty());
}

TEST_F(UIActions, DispatchLogsEveryFailureAsOneErrorLineAndReturns)
{
    // The message is captured as group 1. The source line is matched as any run of digits, so
    // edits that move code within action.cpp do not break the test.
    const std::regex lineForm(R"(ERROR: Exception during dispatchAction: (.*) \(action\.cpp:[0-9]+\))");
    // Made by default and not by the recording dispatch, so neither of its two handlers is set.
    ComponentContext unwired;
    struct Case
    {
        const char* name;
        std::function<void()> dispatchEvent;
        std::string message;
    };
    // Each dispatch sits in a lambda so that it runs inside the loop, after the log capture has
    // started. RenameItem's first field is a string, so the int 1 fails on it, and the expected
    // text is the standard library's own what() for that exception.
    const std::vector<Case> cases = {
        {"no external dispatch", [&] { dispatchAction(unwired, makeAppAction<SetGain, int>(), 7); },
         "dispatchExternalAction not set"},
        {"no mutation dispatch",
         [&] {
             dispatchAction(unwired,
                            Action<>::stateMutation({}, typeid(PanelState), TypeErasedFunction(&setLevel)));
         },
         "dispatchUIStateMutation not set"},
        {"a wrong argument type", [&] { dispatchAction(context, makeAppAction<RenameItem, int>(), 1); },
         "bad any_cast"},
        {"a thrown int",
         [&] { dispatchAction(context, Action<>(TypeErasedFunction::bind(&throwInt, trace))); },
         "unknown exception"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one line covers that case alone.
        testSupport::LogLines log;
        EXPECT_NO_THROW(c.dispatchEvent());
        const auto lines = log.all();
        ASSERT_EQ(lines.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[0], match, lineForm)) << lines[0];
        EXPECT_EQ(match[1].str(), c.message);
    }
    EXPECT_TRUE(dispatch.externalActions.empty());
}

TEST_F(UIActions, DispatchWrapsEachValueAsItsDeclaredType)
{
    // The literal is a const char array, but the action declares std::string. It must be wrapped
    // as that, or noteText could not read it back with an exact type match.
    dispatchAction(context, Action<std::string>(TypeErasedFunction::bind(&noteText, trace)), "literal");
    // A ComparableAny argument goes in as it is, so its held value reaches the function.
    dispatchAction(
        context,
        Action<ComparableAny>::dropArgs(Action<std::string>(TypeErasedFunction::bind(&noteText, trace))),
        ComparableAny(std::string("chosen")));
    dispatchAction(context, Action<int, int>(TypeErasedFunction::bind(&noteTwo, trace)), 1, 2);
    EXPECT_EQ(*trace, (std::vector<std::string>{"text literal", "text chosen", "two 1 2"}));
}

// The setting keys of a metadata editor: each render makes one record with the
// metadata being edited and the editor's change action.
struct Metadata
{
    std::string name;
    // Each pair is a key and its value, as in "gain" and "7". The order counts for equality.
    std::vector<std::pair<std::string, std::string>> settings;
    friend bool operator==(const Metadata&, const Metadata&) = default;
};
struct SetMetadata
{
    Metadata metadata;
    friend bool operator==(const SetMetadata&, const SetMetadata&) = default;
};
// Shared by pointer between the actions of one render. It needs no equality of its own because the
// pointers are what gets compared.
struct EditorRecord
{
    Metadata metadata;
    Action<Metadata> onChange;
};

// Edits a copy of the metadata and returns the change action with that copy bound, so the record
// stays as rendered. An index out of range still returns the change action, carrying the metadata
// unchanged.
Action<> setSettingKey(const std::shared_ptr<EditorRecord>& record, const int& index, const std::string& text)
{
    Metadata edited = record->metadata;
    // The sign is tested before the cast, as -1 would turn into a huge unsigned index. With two
    // settings, 0 and 1 pass while -1 and 2 are skipped.
    if (index >= 0 && index < static_cast<int>(edited.settings.size()))
        edited.settings[static_cast<std::size_t>(index)].first = text;
    return Action<>::bindArgs(record->onChange, edited);
}

struct SettingKeyActions
{
    Action<std::string> onTextChange;
    Action<ComparableAny> onSelect;
};

// Puts both actions on one callback: typing passes the text directly, and selecting passes a
// ComparableAny whose held text reaches the same function.
SettingKeyActions renderSettingKey(const Metadata& metadata, int index)
{
    const auto record =
        std::make_shared<EditorRecord>(EditorRecord{metadata, makeAppAction<SetMetadata, Metadata>()});
    const auto onTextChange = Action<std::string>::fromFunction(&setSettingKey, record, index);
    // Without counts nothing is dropped; the wrapper only changes the declared argument type.
    return {onTextChange, Action<ComparableAny>::dropArgs(onTextChange)};
}

TEST_F(UIActions, TheMetadataEditorReplacesTheKeyOfOneSetting)
{
    const Metadata metadata{"Plexi", {{"gain", "7"}, {"bass", "5"}}};
    // Takes the one recorded action and empties the list, so each call also checks that exactly
    // one action was sent since the last.
    auto receivedMetadata = [&]
    {
        EXPECT_EQ(dispatch.externalActions.size(), 1u);
        const Metadata received = std::any_cast<SetMetadata>(dispatch.externalActions.back().value).metadata;
        dispatch.externalActions.clear();
        return received;
    };

    // Index 1 is the "bass" setting: its key changes while its value "5" and the other pair stay.
    const auto second = renderSettingKey(metadata, 1);
    dispatchAction(context, second.onTextChange, "treble");
    EXPECT_EQ(receivedMetadata(), (Metadata{"Plexi", {{"gain", "7"}, {"treble", "5"}}}));

    // A chosen menu value arrives as a ComparableAny holding the text.
    dispatchAction(context, second.onSelect, ComparableAny(std::string("mid")));
    EXPECT_EQ(receivedMetadata(), (Metadata{"Plexi", {{"gain", "7"}, {"mid", "5"}}}));

    // The nearest invalid indexes on either side of 0 and 1. An action is still expected each
    // time, holding the original metadata.
    for (const int outOfRange : {-1, 2})
    {
        SCOPED_TRACE(outOfRange);
        dispatchAction(context, renderSettingKey(metadata, outOfRange).onTextChange, "treble");
        EXPECT_EQ(receivedMetadata(), metadata);
    }

    // Each render binds a new record, compared by address.
    EXPECT_TRUE(second.onTextChange == second.onTextChange);
    EXPECT_FALSE(second.onTextChange == renderSettingKey(metadata, 1).onTextChange);
    // The difference between the records must also show through the dropArgs wrapper around the
    // callback.
    EXPECT_FALSE(second.onSelect == renderSettingKey(metadata, 1).onSelect);
}

} // namespace

} // namespace actionTest

/*
 * Exercises type-erased UI descriptions: how CDesc handles compare and copy, which key and layout
 * a node reports, how keys and texts compare and hash, and how create() turns a description into a
 * component. Box, Label and Panel are the sample props: Label is registered with FakeLabel, Box is
 * left unregistered, and Panel goes to a composite host. Comparisons run from tables whose row
 * name is traced on failure. Results of the create tests leave through static state,
 * FakeLabel::made and lastCompositeRequest, so a test that reads one of them resets it before
 * creating.
 */
#include "ui/core/component/cDesc.h"
#include "ui/core/component/lambdaComponent.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/uiString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace uiTestProps
{
struct Box
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t colour = 0;
    // Held by value, so the defaulted equality descends through the whole tree: one differing text
    // in a nested Label makes the outer boxes unequal.
    std::vector<CDesc> children;
    friend bool operator==(const Box&, const Box&) = default;
};

// The member order matters to the tests, which fill this aggregate by position, as in
// Label{titleKey, {}, "a"}.
struct Label
{
    ComponentKey key;
    LayoutProps layout;
    UIString text;
    friend bool operator==(const Label&, const Label&) = default;
};

// A composite: it renders further descriptions.
struct Panel
{
    ComponentKey key;
    LayoutProps layout;
    UIString title;
    // Only the title travels on; the Label gets an empty key and the default layout, whatever the
    // panel's own are.
    CDesc render(RenderContext<void>&) const { return Label{{}, {}, title}; }
    friend bool operator==(const Panel&, const Panel&) = default;
};
} // namespace uiTestProps

namespace cDescTest
{
namespace
{
using ui::declarative::Empty;
using ui::declarative::Lambda;
using ui::declarative::Spacer;
using uiTestProps::Box;
using uiTestProps::Label;
using uiTestProps::Panel;

// Text-constant keys compare by address: each test key is one object.
const char* const rowKey = "row";
const char* const titleKey = "title";
const char* const panelKey = "panel";

// What the composite host was asked to make.
struct CompositeRequest
{
    std::vector<ComponentKey> path;
    ComparableAny props;
    ComparableAny initialState;
};
// The host is a free function with no object to write to, so its findings leave through this
// variable. An empty optional means it has not been called since the last reset.
std::optional<CompositeRequest> lastCompositeRequest;

NativeComponentRegistry::CompositeCreated recordCompositeRequest(ComponentContext&& context,
                                                                 const ComparableAny& props,
                                                                 const ComparableAny& initialState,
                                                                 const CompositeComponentFunctions&)
{
    // Copies everything, because the references and the context belong to the caller and the test
    // inspects them only after create() has returned.
    lastCompositeRequest = CompositeRequest{context.path, props, initialState};
    return {};
}
} // namespace

namespace
{

// Leaves colour at 0 and children empty, so two results can differ only in key or layout.
Box boxAt(ComponentKey key, LayoutProps layout = {})
{
    Box box;
    box.key = std::move(key);
    box.layout = layout;
    return box;
}

// Every call passes through the same lambda expression and so yields the same closure type. Two
// results therefore differ in nothing but their initial state, which the equality table relies on.
CDesc lambdaRenderingNothing(int state)
{
    return ui::declarative::lambdaComponent(state, [](RenderContext<int>&) { return CDesc(); });
}

TEST(DescriptionTree, HandlesCompareByNodeThenByTypeAndProps)
{
    const CDesc box = Box{};
    Box withNaN;
    // NaN is unequal to itself, so a Box with this width is unequal even to its own exact copy
    // when the props are compared.
    withNaN.layout.width = std::numeric_limits<float>::quiet_NaN();
    const CDesc nanBox = withNaN;

    struct Case
    {
        const char* name;
        CDesc a;
        CDesc b;
        bool equal;
    };
    // Filling a row copies the handles, and each copy owns its own node. In the NaN row, a and b
    // are thus two nodes with the same contents, identity cannot settle the comparison, and the
    // props' equality answers false. The lambda rows show that initial states 1 and 2 do not
    // count, while another state type and closure make the nodes differ. In the layout row the
    // numbers agree, but at() stores a fixed 30 and 30.0f is a fraction, so they stay unequal.
    const std::vector<Case> cases = {
        {"two empty handles", CDesc(), CDesc(), true},
        {"empty and non-empty", CDesc(), Box{}, false},
        {"two props types, both default", Box{}, Label{}, false},
        {"separately built, equal", Box{rowKey, {}, 3, {Label{{}, {}, "a"}}},
         Box{rowKey, {}, 3, {Label{{}, {}, "a"}}}, true},
        {"a child's text differs", Box{{}, {}, 0, {Label{{}, {}, "a"}}}, Box{{}, {}, 0, {Label{{}, {}, "b"}}},
         false},
        {"one child more", Box{{}, {}, 0, {Label{}}}, Box{{}, {}, 0, {Label{}, Label{}}}, false},
        {"an empty child against a child", Box{{}, {}, 0, {CDesc()}}, Box{{}, {}, 0, {Label{}}}, false},
        {"a NaN fraction against its copy", nanBox, nanBox, false},
        {"fixed 30 against fraction 30", boxAt({}, LayoutProps::at(0, 0, 30, 30)),
         boxAt({}, {0, 0, 30.0f, 30.0f, {}, false, false, 0, Alignment::topLeft}), false},
        {"keys differ", boxAt("a"), boxAt("b"), false},
        {"two spacers", Spacer{}, Spacer{}, true},
        {"spacers of other sizes", Spacer{LayoutProps::at(0, 0, 10, 10)}, Spacer{}, false},
        {"Empty 1 and Empty 2", Empty{1}, Empty{2}, false},
        {"two lambdas, other initial states", lambdaRenderingNothing(1), lambdaRenderingNothing(2), true},
        {"lambdas of two state types", lambdaRenderingNothing(1),
         ui::declarative::lambdaComponent(std::string("x"),
                                          [](RenderContext<std::string>&) { return CDesc(); }),
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
    // A handle is equal to itself by its node, NaN or not.
    EXPECT_TRUE(nanBox == nanBox);
}

TEST(DescriptionTree, ACopyIsDeepAndIndependentOfItsSource)
{
    CDesc source = Box{rowKey, {}, 1, {Label{titleKey, {}, "a"}, Box{{}, {}, 2, {Label{}}}}};
    const CDesc copy = source;

    EXPECT_TRUE(copy == source);
    // Equality alone would also hold if both handles shared one node; different addresses show
    // that the node was cloned.
    EXPECT_NE(copy.get(), source.get());
    // The cast is unchecked and holds only because source was built from a Box. Changing the type
    // of the root above means changing both casts.
    const auto& copied = static_cast<const CDescImpl<Box>*>(copy.get())->getProps();
    const auto& original = static_cast<const CDescImpl<Box>*>(source.get())->getProps();
    ASSERT_EQ(copied.children.size(), 2u);
    // Looks one level down: a copy that cloned the root but shared its children would pass the
    // earlier checks and fail here.
    EXPECT_NE(copied.children[0].get(), original.children[0].get());

    // Gives source a node of another props type. The reference named original points into the node
    // it held before, so it must not be read from here on, while copied belongs to copy and stays
    // usable.
    source = Label{};
    EXPECT_TRUE(copy == (Box{rowKey, {}, 1, {Label{titleKey, {}, "a"}, Box{{}, {}, 2, {Label{}}}}}));

    const CDesc emptyCopy = CDesc();
    // Copying an empty handle has no node to clone and must give another empty handle.
    EXPECT_EQ(CDesc(emptyCopy).get(), nullptr);
    CDesc moved = std::move(source);
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_NE(moved.get(), nullptr);
}

TEST(DescriptionTree, KeyAndLayoutOfEveryKindOfNode)
{
    struct Case
    {
        const char* name;
        CDesc node;
        ComponentKey key;
        // No value means that layout() must return a null pointer; a node without a layout does
        // not report a default one.
        std::optional<LayoutProps> layout;
    };
    const std::vector<Case> cases = {
        {"keyed label", Label{titleKey, LayoutProps::at(1, 2, 3, 4), "text"}, titleKey,
         LayoutProps::at(1, 2, 3, 4)},
        {"spacer", Spacer{LayoutProps::at(5, 6, 7, 8)}, {}, LayoutProps::at(5, 6, 7, 8)},
        {"empty", Empty{4}, {}, std::nullopt},
        {"lambda", lambdaRenderingNothing(0), {}, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.node.get()->key(), c.key);
        const LayoutProps* layout = c.node.get()->layout();
        // Guards the dereference below: once this holds, a non-null pointer implies that the row
        // has a layout to compare with. A failure ends the whole test, not just the row.
        ASSERT_EQ(layout != nullptr, c.layout.has_value());
        if (layout != nullptr)
        {
            EXPECT_TRUE(*layout == *c.layout);
        }
    }
}

TEST(DescriptionTree, KeysCompareByAlternativeAndHashAsTheyCompare)
{
    // Two arrays are certain to have different addresses, whereas a compiler may merge two equal
    // "row" literals into one object and make the first row's expectation depend on it.
    char first[] = "row";
    char second[] = "row";
    // The declared type makes this a text key that happens to be null, which is distinct from a
    // key holding nothing.
    const char* const nullText = nullptr;
    struct Case
    {
        const char* name;
        ComponentKey a;
        ComponentKey b;
        bool equal;
        const char* textA;
        const char* textB;
    };
    // The printed text does not identify a key: int 3 and ordinal 3 both print "3", and null text,
    // empty text and the empty key all print "", yet each of these pairs is unequal.
    const std::vector<Case> cases = {
        {"two text arrays as text constants", first, second, false, "row", "row"},
        {"one text constant twice", first, first, true, "row", "row"},
        {"two text arrays as strings", std::string(first), std::string(second), true, "row", "row"},
        {"text constant against string", first, std::string(first), false, "row", "row"},
        {"int 3 against ordinal 3", 3, AutoAssignedID{3}, false, "3", "3"},
        {"negative int", -7, -7, true, "-7", "-7"},
        {"two empty keys", ComponentKey(), ComponentKey(), true, "", ""},
        {"null text against the empty key", nullText, ComponentKey(), false, "", ""},
        {"two null texts", nullText, nullText, true, "", ""},
        {"null text against an empty text", nullText, "", false, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(keyToString(c.a), c.textA);
        EXPECT_EQ(keyToString(c.b), c.textB);
        // Only equal keys must share a hash. Unequal ones may collide, so nothing is demanded of
        // them here.
        if (c.equal)
        {
            EXPECT_EQ(std::hash<ComponentKey>()(c.a), std::hash<ComponentKey>()(c.b));
        }
        // A hash map tells them apart exactly as the equality does.
        const std::unordered_set<ComponentKey> set{c.a, c.b};
        EXPECT_EQ(set.size(), c.equal ? 1u : 2u);
    }
}

TEST(DescriptionTree, LayoutAtPlacesAbsolutelyAndTheDefaultFillsItsCell)
{
    const LayoutProps at = LayoutProps::at(10, 20, 30, 40);
    EXPECT_EQ(at.x, 10);
    EXPECT_EQ(at.y, 20);
    EXPECT_TRUE(at.width == LayoutSize(30));
    EXPECT_TRUE(at.height == LayoutSize(40));
    // Checks which alternative is stored: index 2 for a size given as a whole number, against
    // index 0 for the untouched default further down.
    EXPECT_EQ(at.width.value.index(), 2u);
    EXPECT_EQ(at.alignment, Alignment::topLeft);
    // Pins the number as well as the name, since the positions share their order with label
    // justification; inserting a position before this one would shift it.
    EXPECT_EQ(at.alignment, 5);
    EXPECT_EQ(at.margin, 0);
    EXPECT_FALSE(at.growX);
    EXPECT_FALSE(at.growY);
    EXPECT_FALSE(at.zOrder.has_value());

    const LayoutProps fill;
    EXPECT_EQ(fill.x, 0);
    EXPECT_EQ(fill.y, 0);
    EXPECT_EQ(fill.width.value.index(), 0u);
    EXPECT_EQ(fill.height.value.index(), 0u);
    EXPECT_EQ(fill.alignment, Alignment::centred);
    EXPECT_EQ(fill.margin, 0);
    EXPECT_FALSE(fill.growX || fill.growY);
    EXPECT_FALSE(fill.zOrder.has_value());

    // Nine positions in the order shared with label justification.
    EXPECT_EQ(Alignment::centredBottom, 4);
    EXPECT_EQ(Alignment::bottomRight, 8);

    LayoutProps absentZ;
    LayoutProps zeroZ;
    zeroZ.zOrder = 0;
    // An absent z-order is a state of its own, so setting it explicitly to 0 must count as a
    // layout change.
    EXPECT_FALSE(absentZ == zeroZ);
}

TEST(DescriptionTree, TextsCompareAndHashByTheirCharactersWhateverTheirForm)
{
    // FNV-1a starts from this value and mixes in one byte at a time, so a text with no bytes
    // hashes to exactly this.
    constexpr std::uint64_t offsetBasis = 0xcbf29ce484222325ull;
    constexpr std::uint64_t abcHash = 0xe71fa2190541574bull; // FNV-1a 64 of "abc", computed with python3
    const char* const nullText = nullptr;
    // An array has its own address, so its equality with the literal "abc" can come only from the
    // characters.
    char buffer[] = "abc";
    struct Case
    {
        const char* name;
        UIString a;
        UIString b;
        bool equal;
        std::uint64_t hashA;
        const char* textA;
    };
    // The last row owns seven characters, abc, a zero byte and def, but reads only up to the zero:
    // it equals "abc", has the same hash and converts back to three characters.
    const std::vector<Case> cases = {
        {"empty and an empty literal", UIString(), "", true, offsetBasis, ""},
        {"empty literal and empty string", "", std::string(), true, offsetBasis, ""},
        {"borrowed and owned abc", "abc", std::string("abc"), true, abcHash, "abc"},
        {"two arrays holding abc", buffer, UIString("abc"), true, abcHash, "abc"},
        {"abc and abd", "abc", "abd", false, abcHash, "abc"},
        {"a null pointer reads as empty", nullText, UIString(), true, offsetBasis, ""},
        {"an owned text reads up to its first zero byte", std::string("abc\0def", 7), "abc", true, abcHash,
         "abc"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Comparing with a fixed number catches a changed hash function, which the check of a
        // against b below would miss because both sides would change together.
        EXPECT_EQ(c.a.hash(), c.hashA);
        EXPECT_EQ(c.a.toStdString(), c.textA);
        if (c.equal)
        {
            EXPECT_EQ(std::hash<UIString>()(c.a), std::hash<UIString>()(c.b));
        }
    }
    // Borrowed and owned texts report different forms, although the table above finds them equal
    // with equal hashes.
    EXPECT_EQ(UIString("abc").form(), 1u);
    EXPECT_EQ(UIString(std::string("abc")).form(), 2u);
}

// A native that counts what it is given.
struct FakeLabel final : NativeComponent
{
    // Counts constructions over all instances and tests, so a test sets it to 0 before it creates
    // anything.
    static inline int made = 0;
    explicit FakeLabel(ComponentContext&& ownContext) : NativeComponent(std::move(ownContext)) { ++made; }
    SizeHint getIntrinsicSize() const override { return {}; }
    // Appends instead of overwriting, so texts is the history of updates and shows how often props
    // arrived as well as which came last.
    void update(const Label& props) { texts.push_back(props.text.toStdString()); }
    std::vector<std::string> texts;
};

// The path holds just the given key and both dispatch functions stay unset, which is enough for
// create().
ComponentContext contextAt(NativeComponentRegistry* registry, ComponentKey key)
{
    ComponentContext context;
    context.registry = registry;
    context.path.push_back(std::move(key));
    return context;
}

TEST(DescriptionTree, CreatingAnUnregisteredNativeNamesTheTypeAndCreatesNothing)
{
    NativeComponentRegistry registry;
    registry.registerNativeComponent<Label, FakeLabel>();
    FakeLabel::made = 0;
    const CDesc box = Box{};

    // Having no registry at all must fail just like a registry that lacks the type. The cast gives
    // both list elements one type, without which the loop's element type could not be deduced.
    for (NativeComponentRegistry* r : {&registry, static_cast<NativeComponentRegistry*>(nullptr)})
    {
        ComponentContext context = contextAt(r, rowKey);
        try
        {
            box.get()->create(std::move(context));
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Component not registered for type: uiTestProps::Box");
        }
        // std::move only permits the move. Since the failure comes before anything takes the
        // context, its single path key must still be there.
        EXPECT_EQ(context.path.size(), 1u) << "the context was not consumed";
    }
    EXPECT_EQ(FakeLabel::made, 0);
}

TEST(DescriptionTree, CreatingARegisteredNativeGivesItsContextAndPropsAndAnUpdater)
{
    NativeComponentRegistry registry;
    registry.registerNativeComponent<Label, FakeLabel>();
    FakeLabel::made = 0;
    const CDesc label = Label{titleKey, {}, "first"};

    auto [native, updater] = label.get()->create(contextAt(&registry, titleKey));
    ASSERT_NE(native, nullptr);
    // create() returns the base type; the checked cast gives null if the registry built some other
    // native.
    auto* fake = dynamic_cast<FakeLabel*>(native.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(FakeLabel::made, 1);
    EXPECT_EQ(fake->getContext().path, std::vector<ComponentKey>{titleKey});
    // One entry already: create() applies the props once before it returns, without waiting for
    // the updater.
    EXPECT_EQ(fake->texts, std::vector<std::string>{"first"});

    const CDesc later = Label{titleKey, {}, "second"};
    // Sends the props of a newer description into the existing native, so the history grows from
    // "first" to "first", "second".
    updater(later.get()->props());
    EXPECT_EQ(fake->texts, (std::vector<std::string>{"first", "second"}));

    // Props of another type reach no native.
    const CDesc box = Box{};
    // The type check must fail before update() runs, which is why the history still has two
    // entries afterwards.
    EXPECT_THROW(updater(box.get()->props()), std::bad_any_cast);
    EXPECT_EQ(fake->texts.size(), 2u);
}

TEST(DescriptionTree, CreatingACompositeHandsItsPropsToTheCompositeHost)
{
    NativeComponentRegistry registry;
    registry.setCompositeFactory(&recordCompositeRequest);
    const CDesc panel = Panel{panelKey, {}, "Settings"};
    lastCompositeRequest.reset();

    // The return value is dropped because the recording host hands back an empty result; what
    // counts is the request it stored.
    panel.get()->create(contextAt(&registry, panelKey));

    ASSERT_TRUE(lastCompositeRequest.has_value());
    EXPECT_EQ(lastCompositeRequest->path, std::vector<ComponentKey>{panelKey});
    EXPECT_TRUE(lastCompositeRequest->props == ComparableAny(Panel{panelKey, {}, "Settings"}));
    // Guards the check above: equality must depend on the title, not merely on both sides holding
    // a Panel.
    EXPECT_FALSE(lastCompositeRequest->props == ComparableAny(Panel{panelKey, {}, "Other"}));
    // A composite without State starts with the empty placeholder.
    EXPECT_TRUE(lastCompositeRequest->initialState == ComparableAny(std::monostate{}));
}

} // namespace

} // namespace cDescTest

/*
 * Checks the table that maps a props type to the factory of its native: what registration enters
 * in it, and what happens when props of another type arrive. A factory takes a context and
 * type-erased props and returns the native together with an updater; later props go through that
 * updater, which keeps working on the same native. Both unpack the props by type, so a mismatch
 * surfaces as std::bad_any_cast. The second test drives this with a small native that records what
 * it receives, the third with the framework's own meter.
 */
#include "ui/core/juceBackend/registerNativeComponents.h"

#include "ui/core/component/cDesc.h"
#include "ui/core/component/knobMeterTuner.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/popupDialog.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/knobMeterTuner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <typeindex>
#include <vector>

namespace registerNativeComponentsTest
{
namespace
{
namespace decl = ui::declarative;

TEST(NativeComponentRegistry, RegistrationEntersTheCompositeHostAndEveryNative)
{
    NativeComponentRegistry registry;
    // Without this check, the comparison after registration could not tell an entered factory from
    // one a new registry already had.
    EXPECT_EQ(registry.getCompositeFactory(), nullptr);
    registerNativeComponents(registry);

    EXPECT_EQ(registry.getCompositeFactory(), &ui::juceBackend::CompositeComponent::create);
    std::vector<std::type_index> types = registry.registeredTypes();
    // The complete set, 32 types. A native added to or dropped from registration has to change
    // both this list and the number 32 in the last test.
    std::vector<std::type_index> expected = {typeid(decl::Empty),
                                             typeid(decl::Grid),
                                             typeid(decl::HBox),
                                             typeid(decl::Spacer),
                                             typeid(decl::Stack),
                                             typeid(decl::VBox),
                                             typeid(decl::InputArea),
                                             typeid(decl::DragSource),
                                             typeid(decl::VisibilityTrigger),
                                             typeid(decl::WindowDragHandle),
                                             typeid(decl::Popup),
                                             typeid(decl::Dialog),
                                             typeid(decl::ScrollView),
                                             typeid(decl::ScaleToFit),
                                             typeid(decl::TransitionPanel),
                                             typeid(decl::Label),
                                             typeid(decl::MultiLineLabel),
                                             typeid(decl::TextEntry),
                                             typeid(decl::Rectangle),
                                             typeid(decl::HorizontalLine),
                                             typeid(decl::VerticalLine),
                                             typeid(decl::Arc),
                                             typeid(decl::Spinner),
                                             typeid(decl::Icon),
                                             typeid(decl::Image),
                                             typeid(decl::MaskImage),
                                             typeid(decl::NineSliceImage),
                                             typeid(decl::FilmStrip),
                                             typeid(decl::KnobController),
                                             typeid(decl::Meter),
                                             typeid(decl::TunerNoteIndicator),
                                             typeid(decl::TunerOffsetIndicator)};
    // The order of std::type_index values is up to the implementation, so both lists are sorted
    // and compared as sets. A missing, extra or doubled type still makes them differ.
    std::sort(types.begin(), types.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(types, expected);

    // Registering again replaces; nothing is added.
    registerNativeComponents(registry);
    EXPECT_EQ(registry.registeredTypes().size(), expected.size());
}

struct Gauge
{
    ComponentKey key;
    LayoutProps layout;
    int value = 0;
    friend bool operator==(const Gauge&, const Gauge&) = default;
};

// Has no layout member, unlike Gauge: a key and equality are enough here for a CDesc to be built
// from it.
struct OtherProps
{
    ComponentKey key;
    friend bool operator==(const OtherProps&, const OtherProps&) = default;
};

// Counts its living instances in the constructor and destructor, and keeps each value it was
// updated with in order of arrival, so a test can see both a leaked native and an update that
// should not have got through.
struct GaugeNative : NativeComponent
{
    static inline int alive = 0;
    explicit GaugeNative(ComponentContext&& ownContext) : NativeComponent(std::move(ownContext)) { ++alive; }
    ~GaugeNative() override { --alive; }
    SizeHint getIntrinsicSize() const override { return {}; }
    void update(const Gauge& props) { values.push_back(props.value); }
    std::vector<int> values;
};

TEST(NativeComponentRegistry, PropsOfAnotherTypeReachNoNativeAndLeaveNothingBehind)
{
    NativeComponentRegistry registry;
    registry.registerNativeComponent<Gauge, GaugeNative>();
    const auto factory = registry.findNativeFactory(typeid(Gauge));
    ASSERT_NE(factory, nullptr);
    const CDesc wrong = OtherProps{};
    // The counter is static and outlives a test, so it starts from zero here; the 0 and the 1
    // expected below count this test's natives alone.
    GaugeNative::alive = 0;

    EXPECT_THROW(factory(ComponentContext(), wrong.get()->props()), std::bad_any_cast);
    EXPECT_EQ(GaugeNative::alive, 0) << "the partly built native is discarded";

    const CDesc first = Gauge{{}, {}, 1};
    // The factory applies the first props itself. That is why values ends as {1, 2} although the
    // updater succeeds just once, with 2: the 1 came from this call, and the throwing call in
    // between added nothing.
    auto [native, updater] = factory(ComponentContext(), first.get()->props());
    auto* gauge = dynamic_cast<GaugeNative*>(native.get());
    ASSERT_NE(gauge, nullptr);
    EXPECT_THROW(updater(wrong.get()->props()), std::bad_any_cast);
    const CDesc second = Gauge{{}, {}, 2};
    updater(second.get()->props());
    EXPECT_EQ(gauge->values, (std::vector<int>{1, 2}));
    EXPECT_EQ(GaugeNative::alive, 1);

    // A type can be removed and is then not registered.
    registry.setNativeFactory(typeid(Gauge), nullptr);
    EXPECT_EQ(registry.findNativeFactory(typeid(Gauge)), nullptr);
    EXPECT_TRUE(registry.registeredTypes().empty());
}

// The registered factory of the framework's natives, and an updater handed
// props of another type: it throws and the native keeps what it had.
TEST(NativeRegistry, AnUpdaterGivenPropsOfAnotherTypeThrowsAndLeavesTheNativeAsItWas)
{
    // Declared first so that it is destroyed last: JUCE's GUI side has to be up before the meter
    // is built and until it is gone.
    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    registerNativeComponents(registry);
    EXPECT_EQ(registry.registeredTypes().size(), 32u);
    ASSERT_NE(registry.getCompositeFactory(), nullptr);

    const auto trigger = TriggerState<signalFlow::MeterState>::create();
    const CDesc meter = decl::Meter{.colour = 0xff00ff00, .trigger = trigger};
    const auto factory = registry.findNativeFactory(typeid(decl::Meter));
    ASSERT_NE(factory, nullptr);
    auto [native, updater] = factory(ComponentContext(), meter.get()->props());
    auto& backendMeter = dynamic_cast<ui::juceBackend::Meter&>(*native);
    // Gives the meter a reading before the bad updates, so that the loop can tell a kept reading
    // from one that was lost.
    trigger->fire(signalFlow::MeterState{-3.0f, true});

    // Two of these types are registered and OtherProps is not; the updater has to refuse them
    // alike, since it accepts the meter's props type and not just some known type.
    for (const CDesc& wrong : {CDesc(decl::Label{}), CDesc(decl::TunerOffsetIndicator{}), CDesc(OtherProps{})})
    {
        SCOPED_TRACE(readableTypeName(wrong.get()->type()));
        EXPECT_THROW(updater(wrong.get()->props()), std::bad_any_cast);
        EXPECT_EQ(trigger->listenerCount(), 1u);
        // The count alone would miss an updater that unsubscribed and subscribed again before
        // throwing, as it would still be 1. The next id would have moved on from 1.
        EXPECT_EQ(trigger->getNextListenerId(), 1u) << "not subscribed again";
        ASSERT_TRUE(backendMeter.getReading().has_value());
        EXPECT_TRUE(backendMeter.getReading()->clip);
    }
}

} // namespace

} // namespace registerNativeComponentsTest

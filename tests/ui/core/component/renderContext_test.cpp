#include "ui/core/component/renderContext.h"

#include "ui/core/component/recordingDispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace renderContextTest
{
namespace
{
struct Panel
{
    int level = 0;
    std::string title;
    friend bool operator==(const Panel&, const Panel&) = default;
};

Panel withLevel(const Panel& old, const int& level)
{
    Panel next = old;
    next.level = level;
    return next;
}

Panel withOtherLevel(const Panel& old, const int& level)
{
    Panel next = old;
    next.level = level + 100;
    return next;
}

Panel cleared(const Panel& old)
{
    return Panel{0, old.title};
}

const char* const panelKey = "panel";

TEST(RenderContext, AMutationCarriesThePathTheStateTypeAndTheSetter)
{
    uiTestSupport::RecordingDispatch dispatch;
    ComponentContext context = dispatch.makeContext().makeChildContext(panelKey);
    const Panel state{3, "amp"};
    RenderContext<Panel> render{state, context};

    const Action<int> setLevel = render.mutation(&withLevel);
    EXPECT_EQ(setLevel.kind(), 3u);

    // The path is copied at render time.
    context.path.push_back(7);
    dispatchAction(context, setLevel, 9);
    ASSERT_EQ(dispatch.mutations.size(), 1u);
    const auto& sent = dispatch.mutations[0];
    EXPECT_EQ(sent.path, std::vector<ComponentKey>{panelKey});
    EXPECT_EQ(*sent.stateType, typeid(Panel));
    ASSERT_EQ(sent.args.size(), 1u);
    EXPECT_TRUE(sent.args[0] == ComparableAny(9));

    // Applied as the editor does: the current state first, then the arguments.
    const std::any next =
        sent.mutation.invoke(std::vector<ComparableAny>{ComparableAny(Panel{1, "amp"}), ComparableAny(5)});
    EXPECT_EQ(std::any_cast<Panel>(next), (Panel{5, "amp"}));

    // Without a value.
    const Action<> clear = render.mutation(&cleared);
    dispatchAction(context, clear);
    ASSERT_EQ(dispatch.mutations.size(), 2u);
    EXPECT_TRUE(dispatch.mutations[1].args.empty());
    EXPECT_EQ(std::any_cast<Panel>(dispatch.mutations[1].mutation.invoke(
                  std::vector<ComparableAny>{ComparableAny(Panel{4, "cab"})})),
              (Panel{0, "cab"}));
}

TEST(RenderContext, MutationsFromOneSetterAreEqualAcrossRenders)
{
    ComponentContext context;
    context.path = {panelKey};
    const Panel first{1, "a"};
    const Panel second{2, "b"};
    RenderContext<Panel> firstRender{first, context};
    RenderContext<Panel> secondRender{second, context};

    EXPECT_TRUE(firstRender.mutation(&withLevel) == secondRender.mutation(&withLevel));
    EXPECT_FALSE(firstRender.mutation(&withLevel) == firstRender.mutation(&withOtherLevel));

    ComponentContext elsewhere;
    elsewhere.path = {panelKey, 1};
    RenderContext<Panel> otherPlace{first, elsewhere};
    EXPECT_FALSE(firstRender.mutation(&withLevel) == otherPlace.mutation(&withLevel));
}

} // namespace

} // namespace renderContextTest

/*
 * Fills the caller's registry with the JUCE natives: first the composite component, then one pair
 * per primitive, naming the declarative props type and the class that realises it. The pairs are
 * template arguments, so they are fixed at compile time, and the function keeps no state of its
 * own. A new primitive needs its header included above and a row here.
 */
#include "ui/core/juceBackend/registerNativeComponents.h"

#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/imageNatives.h"
#include "ui/core/juceBackend/knobMeterTuner.h"
#include "ui/core/juceBackend/layoutContainers.h"
#include "ui/core/juceBackend/pointerInput.h"
#include "ui/core/juceBackend/popupDialog.h"
#include "ui/core/juceBackend/scrollScaleTransition.h"
#include "ui/core/juceBackend/shapeNatives.h"
#include "ui/core/juceBackend/textNatives.h"

// Defined outside ui::juceBackend, hence the two aliases. Both namespaces use the same short
// names, such as Popup, so each type has to be qualified.
void registerNativeComponents(NativeComponentRegistry& registry)
{
    namespace decl = ui::declarative;
    namespace backend = ui::juceBackend;

    // Takes a single type, as no declarative primitive is paired with it.
    registry.registerCompositeComponent<backend::CompositeComponent>();

    // Every primitive type, in one fixed order.
    registry.registerNativeComponent<decl::Arc, backend::Arc>();
    // This row stands before Dialog, so the order is not strictly alphabetical.
    registry.registerNativeComponent<decl::DragSource, backend::DragSource>();
    registry.registerNativeComponent<decl::Dialog, backend::Dialog>();
    registry.registerNativeComponent<decl::Empty, backend::Empty>();
    registry.registerNativeComponent<decl::FilmStrip, backend::FilmStrip>();
    registry.registerNativeComponent<decl::Grid, backend::Grid>();
    registry.registerNativeComponent<decl::HBox, backend::HBox>();
    registry.registerNativeComponent<decl::HorizontalLine, backend::HorizontalLine>();
    registry.registerNativeComponent<decl::Icon, backend::Icon>();
    registry.registerNativeComponent<decl::Image, backend::Image>();
    // The first type must be the one the native's update accepts: backend::InputArea::update takes
    // a declarative::InputArea, so types from two different rows cannot be mixed.
    registry.registerNativeComponent<decl::InputArea, backend::InputArea>();
    registry.registerNativeComponent<decl::KnobController, backend::KnobController>();
    registry.registerNativeComponent<decl::Label, backend::Label>();
    registry.registerNativeComponent<decl::MaskImage, backend::MaskImage>();
    registry.registerNativeComponent<decl::Meter, backend::Meter>();
    registry.registerNativeComponent<decl::MultiLineLabel, backend::MultiLineLabel>();
    registry.registerNativeComponent<decl::NineSliceImage, backend::NineSliceImage>();
    // The entries of a menu are PopupItem values inside the props, not components, so they have no
    // row of their own.
    registry.registerNativeComponent<decl::Popup, backend::Popup>();
    registry.registerNativeComponent<decl::Rectangle, backend::Rectangle>();
    registry.registerNativeComponent<decl::ScaleToFit, backend::ScaleToFit>();
    registry.registerNativeComponent<decl::ScrollView, backend::ScrollView>();
    registry.registerNativeComponent<decl::Spacer, backend::Spacer>();
    registry.registerNativeComponent<decl::Spinner, backend::Spinner>();
    registry.registerNativeComponent<decl::Stack, backend::Stack>();
    registry.registerNativeComponent<decl::TextEntry, backend::TextEntry>();
    registry.registerNativeComponent<decl::TransitionPanel, backend::TransitionPanel>();
    registry.registerNativeComponent<decl::TunerNoteIndicator, backend::TunerNoteIndicator>();
    registry.registerNativeComponent<decl::TunerOffsetIndicator, backend::TunerOffsetIndicator>();
    registry.registerNativeComponent<decl::VBox, backend::VBox>();
    registry.registerNativeComponent<decl::VerticalLine, backend::VerticalLine>();
    registry.registerNativeComponent<decl::VisibilityTrigger, backend::VisibilityTrigger>();
    // This native's update ignores its props, yet the type needs its row like the others.
    registry.registerNativeComponent<decl::WindowDragHandle, backend::WindowDragHandle>();
}

#include "ui/core/juceBackend/registerNativeComponents.h"

#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/layoutContainers.h"

void registerNativeComponents(NativeComponentRegistry& registry)
{
    namespace decl = ui::declarative;
    namespace backend = ui::juceBackend;

    registry.registerCompositeComponent<backend::CompositeComponent>();

    // In the order of the declarative type names.
    registry.registerNativeComponent<decl::Empty, backend::Empty>();
    registry.registerNativeComponent<decl::Grid, backend::Grid>();
    registry.registerNativeComponent<decl::HBox, backend::HBox>();
    registry.registerNativeComponent<decl::Spacer, backend::Spacer>();
    registry.registerNativeComponent<decl::Stack, backend::Stack>();
    registry.registerNativeComponent<decl::VBox, backend::VBox>();
}

#pragma once

// Fills the process-wide registry: the composite host, then one factory per
// native props type. Called once while the process-wide services start,
// before any user interface exists. Entering a type again replaces its factory.

class NativeComponentRegistry;

void registerNativeComponents(NativeComponentRegistry& registry);

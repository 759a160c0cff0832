#pragma once

// The process-wide container that builds, owns and polls every service, shared
// by the processor instances of one process. The container itself comes with
// the services it holds; for now the type only lets per-instance objects keep
// the container alive for as long as they live.

class GlobalServices;

// tilebay.node: exports the ready object `macDock`.
#include <nan.h>

#include "tilebay/vlm_mac_dock.h"

static NAN_MODULE_INIT(InitAddon) { CVlmMacDock::InitAddon(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(addon, InitAddon)
#pragma GCC diagnostic pop

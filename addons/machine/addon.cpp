// machine.node: exports the ready object `machine`.
#include <nan.h>

#include "machine/vlm_machine.h"

static NAN_MODULE_INIT(InitAddon) { CVlmMachine::InitAddon(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(addon, InitAddon)
#pragma GCC diagnostic pop

// cipherbox.node: exports the ready object `sm4`.
#include <nan.h>

#include "cipherbox/sm4_node.h"

static NAN_MODULE_INIT(InitAddon) { SM4_Node::InitAddon(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(addon, InitAddon)
#pragma GCC diagnostic pop

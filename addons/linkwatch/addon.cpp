// linkwatch.node: exports the constructor `linkwatch`.
#include <nan.h>

#include "linkwatch/v8_linkwatch.h"

// Module entry: V8Linkwatch::Init puts the linkwatch constructor on the exports object.
static NAN_MODULE_INIT(InitAll) { V8Linkwatch::Init(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(addon, InitAll)
#pragma GCC diagnostic pop

#include "brivel/brivel.h"

namespace brivel {

Brivel::Brivel() : commonField("BuiltCommon") {}

}  // namespace brivel

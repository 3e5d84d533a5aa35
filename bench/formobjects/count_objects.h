#pragma once
// The size of a form tree, for the figures the form benchmarks print.

#include "formobjects/form_object.h"

namespace eqir::bench {

/// The object and every object below it.
inline int CountObjects(const To3Object& object) {
    int count = 1;
    for (int i = 0; i < object.GetChildCount(); ++i)
        count += CountObjects(*object.GetChild(i));
    return count;
}

} // namespace eqir::bench

# Turns one file into a C++ source holding its bytes (run with cmake -P).
# -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<C++ name of the TEmbeddedBytes it defines>
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Every byte as an escape, 40 bytes to a line of adjacent string literals.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))"
       "\\1\"\n    \"" escaped "${escaped}")
set(content "// Generated from ${INPUT}; do not edit.
#include \"controls/embedded_resource.h\"

namespace {
const char bytes[] =
    \"${escaped}\";
static_assert(sizeof(bytes) == ${size} + 1);
} // namespace

extern const eqir::TEmbeddedBytes ${SYMBOL};
const eqir::TEmbeddedBytes ${SYMBOL} = {bytes, ${size}};
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

# Writes a C++ source holding the bytes of INPUT as the embedded resource TYPE
# NUMBER (see Platform.h, EmbeddedResource). Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
math(EXPR number_padded "10000 + ${NUMBER}")
string(SUBSTRING "${number_padded}" 1 4 digits)
set(symbol "marrowkit_resource_${TYPE}_${digits}")
file(WRITE "${OUTPUT}.new"
"// Generated from ${INPUT} at build time; edit the file, not this source.
#include \"${HEADER}\"

namespace {
alignas(4) const unsigned char kBytes[] = {
    ${bytes}0x00};
}  // namespace

extern \"C\" __attribute__((visibility(\"hidden\"))) const Marrowkit::Platform::EmbeddedResource
    ${symbol} = {\"MKRES ${TYPE} ${digits}\", kBytes, ${size}u};
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

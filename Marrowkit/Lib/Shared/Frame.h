// The frame's process-wide services behind the exports: the module handle,
// loading the definition, the info record, the dependency list.
#pragma once

#include <cstdint>
#include <string>

#include "HostInterface.h"

struct _json_value;

namespace Marrowkit::Frame {

void StoreModuleHandle(void* module);

// Checks the first line of a definition text and parses the JSON after it;
// null with the parser's (or the first line's) error text when that fails.
// The caller owns the parsed root.
_json_value* ParseDefinitionText(const std::string& text, std::string& error);

// Finds, reads and parses the definition and builds the process-wide
// definition once; 0 on success, -1 after the boxes of a failure.
std::int32_t Initialize();

// Fills the host's info record; false when no definition is loaded.
bool FillRunObjectInfos(InfoRecord& info);

// The dependency list, built by the first call; null without a definition.
const char16_t** Dependencies();

// The definition file for a suffix (for example "EN.json"): beside this
// library, beside the host application, or in the application's
// Data/Runtime folder; empty when there is none.
std::string FindDefinitionFile(const std::string& suffix);

}  // namespace Marrowkit::Frame

// The frame's exports beyond the fourteen the host calls. An in-process host
// looks them up by name (dlsym) with the types below; all use the host's
// calling convention.
//
//   MarrowkitSetMessageBoxHandler(handler)
//       Frame message boxes go to the handler instead of stderr; icon is 0
//       (none) or 1 (error); null restores the default. Per loaded library.
//   MarrowkitAceInfoCount(kind) -> number of AceInfo records of a kind
//       (0 actions, 1 conditions, 2 expressions); -1 without a definition.
//   MarrowkitAceInfo(kind, index, words, capacity) -> the record's word count
//       (4 + 2 * parameter count); copies up to capacity words; -1 when the
//       record does not exist.
//   MarrowkitPropertyRecords() -> the property records, ended by an all-zero
//       record; null without a definition.
//   MarrowkitConvertUtf8ToWide(bytes, length, out, capacity) -> length of the
//       wide text; copies up to capacity units. The frame's own conversion,
//       with its diagnostic line and its development checks.
//   MarrowkitConvertWideToUtf8(units, length, out, capacity) -> likewise.
#pragma once

#include <cstdint>

#include "HostInterface.h"
#include "PropertyRecord.h"

using MarrowkitMessageBoxHandler = void(MK_STDCALL*)(const char16_t* title, const char16_t* text,
                                                     int icon);

using MarrowkitSetMessageBoxHandlerFn = void(MK_STDCALL*)(MarrowkitMessageBoxHandler handler);
using MarrowkitAceInfoCountFn = std::int32_t(MK_STDCALL*)(std::int32_t kind);
using MarrowkitAceInfoFn = std::int32_t(MK_STDCALL*)(std::int32_t kind, std::int32_t index,
                                                     std::uint16_t* words, std::int32_t capacity);
using MarrowkitPropertyRecordsFn = const Marrowkit::PropertyRecord*(MK_STDCALL*)();
using MarrowkitConvertUtf8ToWideFn = std::int32_t(MK_STDCALL*)(const char* bytes,
                                                               std::int32_t length, char16_t* out,
                                                               std::int32_t capacity);
using MarrowkitConvertWideToUtf8Fn = std::int32_t(MK_STDCALL*)(const char16_t* units,
                                                               std::int32_t length, char* out,
                                                               std::int32_t capacity);

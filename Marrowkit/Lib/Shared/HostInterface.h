// The host's records and routines as the host lays them out.
//
// This is the only place that knows the host's byte offsets. The host is a
// 32-bit program: in the i386 build every record below has the exact layout
// the host uses, checked by static_assert. Other builds (the 64-bit build for
// the thread sanitizer) keep the same members in natural layout; they can only
// be driven by a host built from this same header.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__)
#define MK_STDCALL __attribute__((stdcall))
#define MK_HOST_LAYOUT_32 1
#else
#define MK_STDCALL
#define MK_HOST_LAYOUT_32 0
#endif

class Extension;

namespace Marrowkit {

// One parameter or result word: an integer, the bits of a float, or a pointer
// to host-owned text. 32 bits wide in the host's build.
using HostWord = std::uintptr_t;

struct RunObject;

// Run-header routines: (RunObject, argument, argument).
using RunHeaderRoutine = HostWord(MK_STDCALL*)(RunObject*, HostWord, HostWord);
// The host record's service routine: (record, code, 0, 0, 0).
using HostServiceRoutine = HostWord(MK_STDCALL*)(void*, HostWord, HostWord, HostWord, HostWord);

// The routines of the three arrays handed to the host.
using ActionRoutine = HostWord(MK_STDCALL*)(RunObject*, HostWord, HostWord);
using ConditionRoutine = HostWord(MK_STDCALL*)(RunObject*, HostWord, HostWord);
using ExpressionRoutine = HostWord(MK_STDCALL*)(RunObject*, HostWord);

// Parameter kinds the fetch routines take.
enum FetchKind : std::int32_t {
  kFetchInteger = 0,
  kFetchText = 1,   // expression parameters
  kFetchFloat = 2,  // answer holds the float's bits
  kFetchOther = -1, // any other action or condition parameter
};

// Result-kind flags of the RunObject's flags word.
constexpr std::uint16_t kFlagFloatResult = 0x4000;
constexpr std::uint16_t kFlagTextResult = 0x8000;

#if MK_HOST_LAYOUT_32

struct RunHeader {
  std::uint8_t reserved0[0x35C];
  RunHeaderRoutine requestHandle;                  // 0x35C: (ro, 0, 0)
  RunHeaderRoutine triggerCondition;               // 0x360: (ro, condition, 0)
  std::uint8_t reserved1[4];                       // 0x364
  RunHeaderRoutine stringSpace;                    // 0x368: (ro, 0, bytes) -> block
  RunHeaderRoutine fetchFirstExpressionParameter;  // 0x36C: (ro, kind, word)
  RunHeaderRoutine fetchNextExpressionParameter;   // 0x370: (ro, kind, word)
  std::uint8_t reserved2[0x3A0 - 0x374];
  RunHeaderRoutine fetchParameter;                 // 0x3A0: (ro, kind, 0)
  std::uint8_t reserved3[0x400 - 0x3A4];
};
static_assert(offsetof(RunHeader, requestHandle) == 0x35C);
static_assert(offsetof(RunHeader, triggerCondition) == 0x360);
static_assert(offsetof(RunHeader, stringSpace) == 0x368);
static_assert(offsetof(RunHeader, fetchFirstExpressionParameter) == 0x36C);
static_assert(offsetof(RunHeader, fetchNextExpressionParameter) == 0x370);
static_assert(offsetof(RunHeader, fetchParameter) == 0x3A0);

struct RunObject {
  std::uint8_t reserved0[8];
  RunHeader* runHeader;          // 8
  std::uint8_t reserved1[60 - 12];
  std::int32_t aceNumber;        // 60: number of the ACE being called
  std::uint8_t reserved2[124 - 64];
  std::uint16_t flags;           // 124: result-kind flags
  std::uint8_t reserved3[172 - 126];
  std::uint32_t savedWord;       // 172: kept across parameter fetching
  std::uint8_t reserved4[184 - 176];
  Extension* extension;          // 184: the frame's own word
};
static_assert(sizeof(RunObject) == 188);
static_assert(offsetof(RunObject, runHeader) == 8);
static_assert(offsetof(RunObject, aceNumber) == 60);
static_assert(offsetof(RunObject, flags) == 124);
static_assert(offsetof(RunObject, savedWord) == 172);
static_assert(offsetof(RunObject, extension) == 184);

struct HostRecord {
  std::uint8_t reserved0[0x154];
  HostServiceRoutine hostService;  // 0x154
};
static_assert(offsetof(HostRecord, hostService) == 0x154);

struct InfoRecord {
  ConditionRoutine* conditions;    // 0
  ActionRoutine* actions;          // 4
  ExpressionRoutine* expressions;  // 8
  std::uint16_t conditionCount;    // 12
  std::uint16_t actionCount;       // 14
  std::uint16_t expressionCount;   // 16
  std::uint16_t settingsSize;      // 18
  std::uint32_t reserved20;        // 20
  std::uint8_t value24;            // 24
  std::uint8_t reserved25;
  std::uint16_t value26;           // 26
  std::uint32_t identifier;        // 28: first four bytes of "Identifier"
  std::uint16_t buildNumber;       // 32
  std::uint16_t reserved34;
};
static_assert(offsetof(InfoRecord, actions) == 4);
static_assert(offsetof(InfoRecord, expressions) == 8);
static_assert(offsetof(InfoRecord, conditionCount) == 12);
static_assert(offsetof(InfoRecord, actionCount) == 14);
static_assert(offsetof(InfoRecord, expressionCount) == 16);
static_assert(offsetof(InfoRecord, settingsSize) == 18);
static_assert(offsetof(InfoRecord, reserved20) == 20);
static_assert(offsetof(InfoRecord, value24) == 24);
static_assert(offsetof(InfoRecord, value26) == 26);
static_assert(offsetof(InfoRecord, identifier) == 28);
static_assert(offsetof(InfoRecord, buildNumber) == 32);

#else  // natural layout, same members

struct RunHeader {
  RunHeaderRoutine requestHandle;
  RunHeaderRoutine triggerCondition;
  RunHeaderRoutine stringSpace;
  RunHeaderRoutine fetchFirstExpressionParameter;
  RunHeaderRoutine fetchNextExpressionParameter;
  RunHeaderRoutine fetchParameter;
};

struct RunObject {
  std::uint8_t reserved0[8];
  RunHeader* runHeader;
  std::int32_t aceNumber;
  std::uint16_t flags;
  std::uint32_t savedWord;
  Extension* extension;
};

struct HostRecord {
  HostServiceRoutine hostService;
};

struct InfoRecord {
  ConditionRoutine* conditions;
  ActionRoutine* actions;
  ExpressionRoutine* expressions;
  std::uint16_t conditionCount;
  std::uint16_t actionCount;
  std::uint16_t expressionCount;
  std::uint16_t settingsSize;
  std::uint32_t reserved20;
  std::uint8_t value24;
  std::uint8_t reserved25;
  std::uint16_t value26;
  std::uint32_t identifier;
  std::uint16_t buildNumber;
  std::uint16_t reserved34;
};

#endif

// The stored settings of a placed object: 24 host-owned bytes, then one bit per
// declared property (least significant first), then the stored values.
constexpr std::size_t kSettingsLeadingBytes = 24;

inline bool SettingsCheckboxBit(const void* settingsRecord, unsigned position) {
  if (settingsRecord == nullptr) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(settingsRecord);
  return (bytes[kSettingsLeadingBytes + position / 8] >> (position % 8)) & 1u;
}

}  // namespace Marrowkit

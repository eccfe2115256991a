// Calls of the routine arrays by ACE number, as the host makes them, and the
// parameter fetches the routines make back into the host during a call.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "HostSimulator.h"
#include "InstanceBlock.h"

namespace hostsim {

using Marrowkit::HostWord;
using Marrowkit::RunObject;

// fetchCount keeps counting after the fetches array is full, so the loop stops at kMaxFetches. The
// result then holds the kinds of the first recorded fetches only.
std::vector<std::int32_t> CallRecord::Kinds() const {
  std::vector<std::int32_t> kinds;
  for (std::size_t i = 0; i < std::min(fetchCount, kMaxFetches); ++i) kinds.push_back(fetches[i].kind);
  return kinds;
}

// The three exported fetch routines differ only in the routine tag they pass here, which ends up
// in the call record. A rejected call answers 0, which the library cannot tell from a parameter
// whose value is zero.
HostWord Routines::Fetch(RunObject* ro, Fetch::Routine routine, HostWord kind, HostWord word) {
  Instance* owner = HostSide(ro);
  if (owner == nullptr) return 0;
  return owner->FetchFromLibrary(routine, static_cast<std::int32_t>(kind), word);
}

HostWord MK_STDCALL Routines::FetchParameter(RunObject* ro, HostWord kind, HostWord word) {
  return Fetch(ro, Fetch::Routine::Parameter, kind, word);
}

HostWord MK_STDCALL Routines::FetchFirst(RunObject* ro, HostWord kind, HostWord word) {
  return Fetch(ro, Fetch::Routine::FirstExpressionParameter, kind, word);
}

HostWord MK_STDCALL Routines::FetchNext(RunObject* ro, HostWord kind, HostWord word) {
  return Fetch(ro, Fetch::Routine::NextExpressionParameter, kind, word);
}

// Every outermost call starts with the string space of the last one freed,
// and ends with the destroy and the handler error that were left for it.
void Instance::Enter() {
  if (destroyed_) throw std::logic_error("the instance was destroyed");
  // Nested calls skip this, so a text an outer expression has already built stays intact while a
  // handler runs further calls. A text answered by an outermost call stays readable until the next
  // outermost call begins.
  if (depth_ == 0) FreeStringSpace();
  ++depth_;
}

void Instance::Leave() {
  if (--depth_ > 0) return;
  if (pendingDestroy_) {
    pendingDestroy_ = false;
    // The depth is already 0 here, so Destroy goes through instead of being put off again.
    Destroy();
  }
  if (handlerError_) {
    // The member is emptied before the throw; otherwise the next outermost call would throw the
    // same error again.
    std::exception_ptr error = std::exchange(handlerError_, nullptr);
    std::rethrow_exception(error);
  }
}

HostWord Instance::Call(AceKind kind, int number, const std::vector<Param>& params) {
  std::uint16_t count = kind == AceKind::Action      ? infos_.actionCount
                        : kind == AceKind::Condition ? infos_.conditionCount
                                                     : infos_.expressionCount;
  if (count == 0) throw std::out_of_range("the library declares no ACE of this kind");
  // A number outside the array runs the routine in slot 0, while aceNumber still carries the
  // number asked for. With a count of 3, number 7 and number -1 both run routine 0 and the library
  // reads 7 or -1 from the object.
  std::size_t slot = number >= 0 && number < count ? static_cast<std::size_t>(number) : 0;

  Enter();
  RunObject& ro = Object();
  const std::int32_t outerNumber = ro.aceNumber;
  const std::uint16_t outerFlags = ro.flags;
  const bool nested = depth_ > 1;

  // The frame only points at the caller's vector, and fetched texts point into its strings, so
  // params must stay alive and unchanged until the routine returns.
  frames_.push_back(Frame{&params, 0, CallRecord{}});
  frames_.back().record.kind = kind;
  frames_.back().record.number = number;
  frames_.back().record.given = params.size();

  ro.aceNumber = number;
  HostWord answer = 0;
  switch (kind) {
    case AceKind::Action:
      answer = infos_.actions[slot](&ro, 0, 0);
      break;
    case AceKind::Condition:
      answer = infos_.conditions[slot](&ro, 0, 0);
      break;
    case AceKind::Expression:
      // Both result-type bits are cleared first, so those found after the call were set during it
      // and not left by an earlier expression.
      ro.flags = static_cast<std::uint16_t>(ro.flags & ~(Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult));
      answer = infos_.expressions[slot](&ro, 0);
      break;
  }
  // The reference is taken only after the routine has returned, because a nested call may have
  // grown frames_ and moved its elements.
  Frame& frame = frames_.back();
  frame.record.answer = answer;
  frame.record.flags = ro.flags;
  lastCall_ = frame.record;
  if (recordCalls_) calls_.push_back(frame.record);
  frames_.pop_back();
  // A nested call gives the object back as the outer routine knew it. An outermost call leaves its
  // own number and flags in place.
  if (nested) {
    ro.aceNumber = outerNumber;
    ro.flags = outerFlags;
  }
  Leave();
  return answer;
}

void Instance::Action(int number, const std::vector<Param>& params) {
  Call(AceKind::Action, number, params);
}

bool Instance::Condition(int number, const std::vector<Param>& params) {
  // Only the low byte counts as the condition's result: an answer of 0x100 is false, 0x101 is
  // true.
  return (Call(AceKind::Condition, number, params) & 0xFF) != 0;
}

HostWord Instance::ConditionRaw(int number, const std::vector<Param>& params) {
  return Call(AceKind::Condition, number, params);
}

HostWord Instance::ExpressionRaw(int number, const std::vector<Param>& params) {
  return Call(AceKind::Expression, number, params);
}

std::int32_t Instance::ExpressionInt(int number, const std::vector<Param>& params) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Call(AceKind::Expression, number, params)));
}

float Instance::ExpressionFloat(int number, const std::vector<Param>& params) {
  // The low 32 bits are the float's bit pattern and not a number to convert: 0x3FC00000 gives 1.5.
  auto bits = static_cast<std::uint32_t>(Call(AceKind::Expression, number, params));
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::u16string Instance::ExpressionText(int number, const std::vector<Param>& params) {
  HostWord answer = Call(AceKind::Expression, number, params);
  std::size_t units = 0;
  if (!OwnsText(answer, &units)) {
    throw std::logic_error("expression " + std::to_string(number) + " answered " +
                           std::to_string(answer) + ", which is no zero-terminated text the host handed out");
  }
  return std::u16string(reinterpret_cast<const char16_t*>(answer), units);
}

HostWord Instance::FetchFromLibrary(Fetch::Routine routine, std::int32_t kind, HostWord word) {
  if (frames_.empty()) {
    ++block_->late;
    return 0;
  }
  Frame& frame = frames_.back();
  CallRecord& record = frame.record;
  if (record.fetchCount < CallRecord::kMaxFetches) {
    record.fetches[record.fetchCount] = hostsim::Fetch{routine, kind, word};
  }
  ++record.fetchCount;
  if (frame.next >= frame.params->size()) {
    ++record.overFetches;
    return 0;
  }
  // Parameters are handed out strictly in order, whatever kind the library asks for. With two
  // parameters given, a third fetch answers 0 and raises overFetches.
  const Param& param = (*frame.params)[frame.next++];
  // The cast through uint32_t keeps the sign from spreading into the upper half of a wider word:
  // -1 becomes 0xFFFFFFFF.
  if (auto* integer = std::get_if<std::int32_t>(&param)) return static_cast<std::uint32_t>(*integer);
  if (auto* real = std::get_if<float>(&param)) {
    std::uint32_t bits;
    std::memcpy(&bits, real, sizeof bits);
    return bits;
  }
  if (auto* text = std::get_if<std::u16string>(&param)) return reinterpret_cast<HostWord>(text->c_str());
  return 0;  // a null text pointer
}

}  // namespace hostsim

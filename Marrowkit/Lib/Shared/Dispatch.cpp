/*
 * Turns a host call that carries a number into a call of the member linked under that number. The
 * route routines take the extension from the run object, store the call's parameter words in its
 * host runtime, and look the number up in the definition's link table. With a link, the parameters
 * are fetched in order into a zero-padded word buffer by the type codes of the AceInfo record, and
 * the member runs on that buffer. Without one, the extension's unlinked handler answers.
 * Expressions also set result flags on the run object, which tell the host how to read the
 * returned word.
 */
#include "Dispatch.h"

#include "../../../Tarnwick/Extension.h"
#include "Definition.h"

namespace Marrowkit::Dispatch {

namespace {

// Count of parameters to fetch: the declared count, or the element's
// "NumAutoProps" when it has one; never more than the call buffer holds.
inline std::size_t ParameterCount(const ExtensionDefinition& definition, AceKind kind,
                                  std::size_t number, const AceInfo& info) {
  // AutoCount gives -1 for an element without the entry, so 0 is a real override meaning no
  // parameters. With three declared parameters and an entry of 1, one word is fetched and the
  // other two stay 0.
  const std::int16_t autoCount = definition.AutoCount(kind, number);
  return autoCount >= 0 ? static_cast<std::size_t>(autoCount) : info.ParameterCount();
}

// Words past the fetched ones read as 0 (a member may take more parameters
// than a definition declares).
inline void ClearUnfetched(HostWord* words, std::size_t count) {
  for (std::size_t i = count; i < kMaxParameters; ++i) words[i] = 0;
}

// One action or condition parameter by its type code; false for a null text.
inline bool FetchActionParameter(const HostRuntime& host, const AceInfo& info, std::size_t i,
                                 HostWord& word) {
  switch (info.TypeCode(i)) {
    case kCodeNumber:
      // The float mask has one bit per parameter: a mask of 5 (binary 101) makes parameters 0 and
      // 2 floats and leaves parameter 1 an integer.
      word = host.FetchParameter(info.IsFloat(i) ? kFetchFloat : kFetchInteger);
      return true;
    case kCodeText:
    case kCodeFile:
      word = host.FetchParameter(kFetchOther);
      // A zero word is a null text pointer here, while for the number codes 0 is an ordinary value
      // and passes.
      return word != 0;
    default:
      word = host.FetchParameter(kFetchOther);
      return true;
  }
}

// One expression parameter by its type code; false for a null text. Codes the
// expression routines do not know are not fetched and pass as 0.
inline bool FetchExpressionParameter(const HostRuntime& host, const AceInfo& info, std::size_t i,
                                     HostWord expressionWord, HostWord& word) {
  FetchKind kind;
  switch (info.TypeCode(i)) {
    case kCodeExpressionNumber:
      kind = info.IsFloat(i) ? kFetchFloat : kFetchInteger;
      break;
    case kCodeExpressionText:
      kind = kFetchText;
      break;
    default:
      word = 0;
      return true;
  }
  // The host runtime has separate calls for the first parameter and for later ones, and neither
  // takes an index, so parameters must be fetched in ascending order.
  word = i == 0 ? host.FetchFirstExpressionParameter(kind, expressionWord)
                : host.FetchNextExpressionParameter(kind, expressionWord);
  return kind != kFetchText || word != 0;
}

bool IsLinked(const ExtensionDefinition* definition, AceKind kind, std::int32_t number) {
  // The sign is tested before the cast below, which would turn a negative number into a huge
  // index.
  if (definition == nullptr || number < 0) return false;
  const std::vector<LinkedMember>& links = definition->Links(kind);
  return static_cast<std::size_t>(number) < links.size() && links[number] != nullptr;
}

HostWord ActionOrCondition(const ExtensionDefinition& definition, LinkedMember member,
                           std::size_t number, RunObject* runObject, Extension& extension) {
  // The caller passes no kind, so it is worked out from the tables: the number counts as a
  // condition when its condition link is this same member, otherwise as an action. The kind then
  // selects the AceInfo record and the automatic count.
  const std::vector<LinkedMember>& conditionLinks = definition.Links(AceKind::Condition);
  const AceKind kind = number < conditionLinks.size() && conditionLinks[number] == member
                           ? AceKind::Condition
                           : AceKind::Action;
  const std::uint32_t savedWord = runObject->savedWord;

  const std::vector<AceInfo>& infos = definition.AceInfos(kind);
  // A definition fault left no record for this number: nothing to fetch by.
  if (number >= infos.size()) return 0;
  const AceInfo& info = infos[number];
  const std::size_t count = ParameterCount(definition, kind, number, info);

  HostWord words[kMaxParameters];
  ClearUnfetched(words, count);
  const HostRuntime& host = extension.Host();
  for (std::size_t i = 0; i < count; ++i) {
    // The member is not called once a text parameter is null; the 0 returned then reads as false
    // for a condition.
    if (!FetchActionParameter(host, info, i, words[i])) {
      ShowMessageBox(u"Marrowkit - ActionOrCondition() error",
                     u"Error calling action/condition: null pointer given as string parameter.",
                     BoxIcon::None);
      return 0;
    }
  }
  // Puts back the value read before the fetches, so the member sees the run object's word as it
  // was on entry.
  runObject->savedWord = savedWord;
  return member(extension, words);
}

}  // namespace

HostWord RouteAction(RunObject* runObject, HostWord first, HostWord second) {
  Extension* extension = runObject->extension;
  if (extension == nullptr) return 0;
  const std::int32_t number = runObject->aceNumber;
  // Stored before the link test, so the words are in place for the fetches and for the unlinked
  // handler alike.
  extension->Host().StoreParameterWords(first, second);
  const ExtensionDefinition* definition = Definition();
  if (IsLinked(definition, AceKind::Action, number)) {
    ActionOrCondition(*definition, definition->Links(AceKind::Action)[number],
                      static_cast<std::size_t>(number), runObject, *extension);
    // The member's result is dropped; an action answers 0 whether or not it ran.
    return 0;
  }
  extension->UnlinkedAction(number, runObject, first, second);
  return 0;
}

HostWord RouteCondition(RunObject* runObject, HostWord first, HostWord second) {
  Extension* extension = runObject->extension;
  if (extension == nullptr) return 0;
  const std::int32_t number = runObject->aceNumber;
  extension->Host().StoreParameterWords(first, second);
  const ExtensionDefinition* definition = Definition();
  if (IsLinked(definition, AceKind::Condition, number)) {
    const HostWord result =
        ActionOrCondition(*definition, definition->Links(AceKind::Condition)[number],
                          static_cast<std::size_t>(number), runObject, *extension);
    // Only the low byte decides, and the answer is reduced to 0 or 1: a result of 0x100 is false,
    // 0x101 is true.
    return (result & 0xFF) != 0 ? 1 : 0;
  }
  return extension->UnlinkedCondition(number, runObject, first, second) ? 1 : 0;
}

HostWord Expression(RunObject* runObject, HostWord word) {
  Extension* extension = runObject->extension;
  if (extension == nullptr) return 0;
  const std::int32_t number = runObject->aceNumber;
  HostRuntime& host = extension->Host();
  host.StoreParameterWords(word, 0);
  const ExtensionDefinition* definition = Definition();
  // The host reads the answer of a number declared with a text result as a
  // text, so where no member answers, it gets the empty host text, not 0.
  const auto unanswered = [&](HostWord answer) -> HostWord {
    // Without a definition or with a negative number there is no declaration to consult, so the
    // given answer stands.
    if (definition == nullptr || number < 0 ||
        !definition->DeclaresTextResult(static_cast<std::size_t>(number))) {
      return answer;
    }
    // The flag is added with OR so that bits already set in the run object stay.
    runObject->flags = static_cast<std::uint16_t>(runObject->flags | kFlagTextResult);
    return host.CopyText(u"");
  };
  if (!IsLinked(definition, AceKind::Expression, number)) {
    // The unlinked handler runs in either case; its answer is replaced by the empty text when the
    // number is declared as text.
    return unanswered(extension->UnlinkedExpression(number, runObject, word));
  }
  const std::vector<AceInfo>& infos = definition->AceInfos(AceKind::Expression);
  const auto index = static_cast<std::size_t>(number);
  if (index >= infos.size()) return unanswered(0);
  const AceInfo& info = infos[index];
  // For an expression the record's flags word holds the result kind.
  const std::uint16_t resultKind = info.Flags();
  const std::size_t count = ParameterCount(*definition, AceKind::Expression, index, info);

  HostWord words[kMaxParameters];
  ClearUnfetched(words, count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!FetchExpressionParameter(host, info, i, word, words[i])) {
      ShowMessageBox(u"Marrowkit - Expression() error",
                     u"Error calling expression: null pointer given as string parameter.",
                     BoxIcon::None);
      if (resultKind != kResultText) return 0;
      runObject->flags = static_cast<std::uint16_t>(runObject->flags | kFlagTextResult);
      return host.CopyText(u"");
    }
  }
  // The result flags are set after the member returns, so a member that throws leaves them to
  // FailedExpression. An integer result sets neither flag.
  const HostWord result = definition->Links(AceKind::Expression)[index](*extension, words);
  if (resultKind == kResultFloat) {
    runObject->flags = static_cast<std::uint16_t>(runObject->flags | kFlagFloatResult);
  } else if (resultKind == kResultText) {
    runObject->flags = static_cast<std::uint16_t>(runObject->flags | kFlagTextResult);
  }
  return result;
}

// Repeats the lookups from scratch because the failure may have come from any point in Expression.
// It has its own catch, since copying the empty text could fail too and nothing may leave a
// noexcept routine.
HostWord FailedExpression(RunObject* runObject) noexcept {
  try {
    Extension* extension = runObject != nullptr ? runObject->extension : nullptr;
    const ExtensionDefinition* definition = Definition();
    if (extension == nullptr || definition == nullptr || runObject->aceNumber < 0) return 0;
    const std::vector<AceInfo>& infos = definition->AceInfos(AceKind::Expression);
    const auto index = static_cast<std::size_t>(runObject->aceNumber);
    // A number without a record, or with a number result, answers 0, and the run object's flags
    // are left alone.
    if (index >= infos.size() || infos[index].Flags() != kResultText) return 0;
    runObject->flags = static_cast<std::uint16_t>(runObject->flags | kFlagTextResult);
    return extension->Host().CopyText(u"");
  } catch (...) {
    return 0;
  }
}

}  // namespace Marrowkit::Dispatch

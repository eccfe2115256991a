// The frame's interface to the extension it hosts: binding members to ACE
// numbers, text conversion and the frame's message boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HostInterface.h"

namespace Marrowkit {

enum class AceKind { Action, Condition, Expression };

// A bound member. It receives the fetched parameter words (parameter 0 first)
// and answers its result as one word: 0 for an action, 0 or 1 for a
// condition, the integer, float bits or host text of an expression.
using LinkedMember = HostWord (*)(Extension& extension, const HostWord* words);

constexpr std::size_t kMaxParameters = 16;

// What a parameter word of a member holds.
enum class WordKind : std::uint8_t { Text, Integer };

// The parameters a member takes and, for an expression, whether it answers a
// host text (else an integer).
struct MemberSignature {
  std::size_t count = 0;
  WordKind parameters[kMaxParameters] = {};
  bool textResult = false;
};

// Binds a member to an ACE number of the process-wide definition when the
// definition declares that number with the parameters (and the result) the
// member takes: a text as "Text", "String", "File" or "Filename", an integer
// as "Integer" or "Unsigned Integer". A number declared otherwise stays with
// the unlinked fallback, since the member would read the host's words as
// something they are not; a message box names it, once per definition.
// Numbers the definition does not declare are ignored. Host thread only.
void Bind(AceKind kind, std::size_t number, LinkedMember member, const MemberSignature& signature,
          std::string_view memberName);

// Number of ACEs of a kind the loaded definition declares (0 before Initialize).
std::size_t DeclaredCount(AceKind kind);

// UTF-8 <-> UTF-16 over the exact length, zero units included; a malformed
// sequence becomes U+FFFD.
std::u16string ConvertUtf8ToWide(std::string_view utf8);
std::string ConvertWideToUtf8(std::u16string_view wide);

enum class BoxIcon { None, Error };
// A message box of the frame; answers as if OK was pressed. Host thread only.
void ShowMessageBox(std::u16string_view title, std::u16string_view text, BoxIcon icon);
void ShowMessageBox(std::string_view title, std::string_view text, BoxIcon icon);

}  // namespace Marrowkit

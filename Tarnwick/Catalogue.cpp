// Binds the catalogue's members to their numbers. Each adapter turns the
// fetched parameter words into the member's parameter types and its result
// into one word; it is generated once per member from the member's signature.
#include <cstring>
#include <type_traits>
#include <utility>

#include "../Marrowkit/Lib/Shared/Marrowkit.h"
#include "Extension.h"

namespace {

using Marrowkit::HostWord;

template <typename T>
T FromWord(HostWord word) {
  if constexpr (std::is_same_v<T, const char16_t*>) {
    // A number is bound only where its declaration fetches a text here, and
    // dispatch stops at a null one; 0 still reads as the empty text.
    return word != 0 ? reinterpret_cast<const char16_t*>(word) : u"";
  } else if constexpr (std::is_same_v<T, float>) {
    const auto bits = static_cast<std::uint32_t>(word);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  } else {
    static_assert(std::is_same_v<T, std::int32_t>, "unsupported parameter type");
    return static_cast<std::int32_t>(word);
  }
}

template <typename R>
HostWord ToWord(R result) {
  if constexpr (std::is_same_v<R, bool>) {
    return result ? 1 : 0;
  } else if constexpr (std::is_same_v<R, HostText>) {
    return result.word;
  } else {
    static_assert(std::is_same_v<R, std::int32_t>, "unsupported result type");
    return static_cast<HostWord>(static_cast<std::uint32_t>(result));
  }
}

template <typename T>
constexpr Marrowkit::WordKind KindOf() {
  return std::is_same_v<T, const char16_t*> ? Marrowkit::WordKind::Text
                                             : Marrowkit::WordKind::Integer;
}

template <auto Member>
struct Adapter;

template <typename R, typename... Args, R (Extension::*Member)(Args...)>
struct Adapter<Member> {
  static HostWord Call(Extension& extension, const HostWord* words) {
    return Invoke(extension, words, std::index_sequence_for<Args...>{});
  }

  // What the definition must declare for the member's number.
  static Marrowkit::MemberSignature Signature() {
    static_assert(sizeof...(Args) <= Marrowkit::kMaxParameters, "too many parameters");
    Marrowkit::MemberSignature signature;
    signature.count = sizeof...(Args);
    std::size_t i = 0;
    ((signature.parameters[i++] = KindOf<Args>()), ...);
    signature.textResult = std::is_same_v<R, HostText>;
    return signature;
  }

 private:
  template <std::size_t... I>
  static HostWord Invoke(Extension& extension, const HostWord* words, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      (extension.*Member)(FromWord<Args>(words[I])...);
      return 0;
    } else {
      return ToWord((extension.*Member)(FromWord<Args>(words[I])...));
    }
  }
};

// The declared parameter types each member must take.
using Text = const char16_t*;
using String = const char16_t*;
using File = const char16_t*;
using Integer = std::int32_t;
using TextResult = HostText;
using IntegerResult = std::int32_t;

}  // namespace

#define TW_BIND_BOUND(kind, number, member, result, ...)                                    \
  static_assert(std::is_same_v<decltype(&Extension::member), result (Extension::*)(__VA_ARGS__)>, \
                #member " does not take the catalogue's parameters");                      \
  Marrowkit::Bind(kind, number, &Adapter<&Extension::member>::Call,                         \
                  Adapter<&Extension::member>::Signature(), #member);
#define TW_BIND_TRIGGERED(kind, number, member, result, ...)           \
  Marrowkit::Bind(kind, number, &Adapter<&Extension::AlwaysTrue>::Call, \
                  Adapter<&Extension::AlwaysTrue>::Signature(), #member);

#define TW_ACTION(number, member, state, ...) \
  TW_BIND_##state(Marrowkit::AceKind::Action, number, member, void, ##__VA_ARGS__)
#define TW_CONDITION(number, member, state, ...) \
  TW_BIND_##state(Marrowkit::AceKind::Condition, number, member, bool, ##__VA_ARGS__)
#define TW_EXPRESSION(number, member, state, result, ...) \
  TW_BIND_##state(Marrowkit::AceKind::Expression, number, member, result, ##__VA_ARGS__)

void Extension::BindCatalogue() {
#include "Catalogue.inc"
}

// The service's naming rules for bucket names the game types, each broken
// rule told in words. Only the first broken rule is reported.
#include "../Extension.h"
#include "../System/Text.h"

namespace {

bool IsHyphenOrUnderscore(char16_t c) { return c == u'-' || c == u'_'; }

// The message of the first rule the name breaks, or null.
const char16_t* BrokenRule(std::u16string_view name) {
  if (name.find_first_not_of(u"abcdefghijklmnopqrstuvwxyz0123456789-_.") != name.npos)
    return u"Bucket names can only contain lowercase letters, hyphen, underscore or dots. If dots, "
           u"it's considered a domain name.";
  const auto pieces = SplitAt(name, u'.');
  for (const std::u16string_view piece : pieces) {
    if (piece.size() < 3 || piece.size() > 63)
      return u"Bucket name failure: A string split by periods cannot have any token shorter than 3 "
             u"or longer than 63 characters.";
    if (IsHyphenOrUnderscore(piece.front()) || IsHyphenOrUnderscore(piece.back()))
      return u"The bucket name cannot have a dot, hyphen or underscore immediatelybefore or after a "
             u"dot. It must not start or end with one of those three, either.";
  }
  if (pieces.size() > 1) {
    if (name.size() > 222)
      return u"A name that contains dots must be a domain name, and cannot exceed 222 characters.";
    if (name.find_first_not_of(u"0123456789.") == name.npos)
      return u"A name that contains dots cannot be formatted like an IP address. It must be a "
             u"domain name.";
  }
  if (name.substr(0, 4) == u"lorv" || name.find(u"lorvex") != name.npos)
    return u"A name cannot start with 'lorv' or contain 'lorvex', or anything spelt close to it.";
  return nullptr;
}

}  // namespace

bool Extension::CheckBucketName(std::u16string name) {
  const char16_t* broken = BrokenRule(name);
  if (broken != nullptr) ReportError(broken, u"Check bucket name");
  return broken == nullptr;
}

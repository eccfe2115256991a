// The frame's main source: loading the definition, the process-wide values
// behind the exports, binding, text conversion and message boxes.
#include "Marrowkit.h"

#include <json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Definition.h"
#include "DevelopmentCheck.h"
#include "Frame.h"
#include "FrameText.h"
#include "Platform.h"
#include "TextCodec.h"

namespace Marrowkit {

namespace detail {
// Null until the first successful Initialize. It only observes: definitionOwner holds the object,
// and this source reads the pointer through the reference named definition.
ExtensionDefinition* currentDefinition = nullptr;
}

namespace {

constexpr std::uint16_t kBuildNumber = 30;
constexpr std::size_t kParseErrorBuffer = 256;
constexpr int kDefinitionResourceNumber = 102;
// The name of the extension this frame carries, for its own load messages.
constexpr const char* kExtensionName = "Tarnwick";

void* moduleHandle = nullptr;
char16_t languageCode[3] = u"EN";
bool definitionFromFile = false;

// Guards construction only: the first parsed definition stays until the library unloads, and later
// ones are discarded.
std::once_flag definitionBuilt;
std::unique_ptr<ExtensionDefinition> definitionOwner;  // destroyed when the library unloads
ExtensionDefinition*& definition = detail::currentDefinition;

std::uint16_t settingsSize = 0;  // 0: not computed yet

bool dependenciesBuilt = false;
// The null-ended pointer array that Dependencies hands out. Each slot before the null points into
// an array owned by dependencyTexts; those arrays are separate heap blocks, so growth of the
// owning vector does not move the texts.
std::vector<const char16_t*> dependencySlots;
std::vector<std::unique_ptr<char16_t[]>> dependencyTexts;

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

std::string FileNamePart(const std::string& path) {
  const std::size_t separator = LastSeparator(path);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// This library's path with everything after the last '.' of its file name
// replaced by the suffix (a name without one gets ".suffix").
std::string ModulePathWithSuffix(const std::string& suffix) {
  // For example, /opt/Tarnwick.mfx with the suffix EN.json gives /opt/Tarnwick.EN.json.
  const std::string path = Platform::ModulePath();
  const std::size_t separator = LastSeparator(path);
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory. Without this test /opt/v1.2/Tarnwick
  // with the suffix json would become /opt/v1.json instead of /opt/v1.2/Tarnwick.json.
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return path + "." + suffix;
  }
  return path.substr(0, dot + 1) + suffix;
}

// The library's file name without its last four characters.
std::string Caption() {
  const std::string name = FileNamePart(Platform::ModulePath());
  // Tarnwick.mfx gives Tarnwick. The size test also keeps the unsigned subtraction from wrapping
  // for a name shorter than four characters.
  return name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
}

// A decimal language id in a text of at most 19 characters, as the host
// keeps it; 0 when it holds none.
std::int32_t LanguageId(const std::string& value) {
  char text[20];
  // strncpy writes no terminator when the value has 19 characters or more, so the last byte is set
  // by hand.
  std::strncpy(text, value.c_str(), sizeof text - 1);
  text[sizeof text - 1] = '\0';
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The 64-bit total lets the loop pass the limit by one digit without overflow: the largest value
  // it can reach is 2147483646 * 10 + 9, which the clamp below brings back into 32 bits. Negating
  // the clamped value also fits.
  std::int64_t number = 0;
  while (*p >= '0' && *p <= '9' && number < 0x7FFFFFFF) number = number * 10 + (*p++ - '0');
  if (number > 0x7FFFFFFF) number = 0x7FFFFFFF;
  return static_cast<std::int32_t>(negative ? -number : number);
}

void ChooseLanguageCode() {
  const std::int32_t id = LanguageId(Platform::HostLanguageText());
  // Any other id, including the 0 of a missing or non-numeric text, falls back to EN. Two units
  // are copied below, and the terminator already in languageCode stays.
  const char16_t* code = id == 1036 ? u"FR" : id == 1041 ? u"JP" : u"EN";
  languageCode[0] = code[0];
  languageCode[1] = code[1];
}

bool FirstLineIsStamp(const std::string& text, std::size_t& jsonStart) {
  // The stamp is // followed by decimal digits up to the first line feed; a carriage return before
  // it fails the digit test. With //12345678 the line feed is at index 10, so jsonStart becomes
  // 11.
  if (text.size() < 23 || text[0] != '/' || text[1] != '/') return false;
  const std::size_t lineFeed = text.find('\n', 2);
  if (lineFeed == std::string::npos) return false;
  for (std::size_t i = 2; i < lineFeed; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  jsonStart = lineFeed + 1;
  return true;
}

void AppendUtf8(std::string& out, std::u16string_view text) {
  const std::size_t start = out.size();
  // The first pass, with a null output, only counts the bytes; the second writes them into the
  // grown tail, after the text already in out.
  out.resize(start + TextCodec::Utf16ToUtf8(text.data(), text.size(), nullptr));
  TextCodec::Utf16ToUtf8(text.data(), text.size(), out.data() + start);
}

}  // namespace

namespace Frame {

void StoreModuleHandle(void* module) {
  // The first non-null handle stays; later calls change nothing.
  if (moduleHandle == nullptr) moduleHandle = module;
}

// Tries the library's own folder, then the host application's folder, then Data/Runtime below
// that, and answers the first path that exists, or an empty text. It tests existence only;
// Initialize does the reading.
std::string FindDefinitionFile(const std::string& suffix) {
  const std::string besideLibrary = ModulePathWithSuffix(suffix);
  if (Platform::PathExists(besideLibrary)) return besideLibrary;

  const std::string name = FileNamePart(besideLibrary);
  const std::string application = Platform::HostApplicationPath();
  const std::size_t separator = LastSeparator(application);
  const std::string directory =
      separator == std::string::npos ? std::string() : application.substr(0, separator);
  for (const char* format : {"%s/%s", "%s/Data/Runtime/%s"}) {
    char candidate[4096];
    std::snprintf(candidate, sizeof candidate, format, directory.c_str(), name.c_str());
    if (Platform::PathExists(candidate)) return candidate;
  }
  return {};
}

// Answers a tree that the caller must free or hand on, or null with error filled in. The stamp
// line is cut off first and is required: a text without it is refused before the parser sees it.
json_value* ParseDefinitionText(const std::string& text, std::string& error) {
  // The text is kept with a terminating zero byte (std::string holds one).
  std::size_t jsonStart = 0;
  if (!FirstLineIsStamp(text, jsonStart)) {
    error = "JSON was not minified; does not start with //.";
    return nullptr;
  }
  char message[kParseErrorBuffer] = {};
  json_settings settings{};
  json_value* root =
      json_parse_ex(&settings, text.c_str() + jsonStart, text.size() - jsonStart, message);
  // The parser's message may be empty, so a fixed text takes its place and the box has something
  // to show.
  if (root == nullptr) error = message[0] != '\0' ? message : "Unknown error";
  return root;
}

// Finds, reads and parses the definition text, then builds the process-wide definition once.
// Answers 0 on success and -1 after a message box on failure. A file on disk wins over the
// embedded resource, and once a file is found, failing to read or parse it ends the call instead
// of trying the resource.
std::int32_t Initialize() {
  ChooseLanguageCode();
  std::string suffix;
  AppendUtf8(suffix, std::u16string_view(languageCode, 2));
  // The file for the language, such as Tarnwick.EN.json, is looked for in all three places before
  // the plain Tarnwick.json is tried in any of them.
  std::string path = FindDefinitionFile(suffix + ".json");
  if (path.empty()) path = FindDefinitionFile("json");

  const std::string caption = Caption();
  std::string text;
  bool fromFile = false;
  if (!path.empty()) {
    if (!Platform::ReadWholeFile(path, text)) {
      ShowFrameBox((caption + " - Error").c_str(), "JSON file not found on disk or in MFX resources",
                   BoxIcon::None);
      return -1;
    }
    fromFile = true;
  } else {
    Platform::Resource resource;
    if (!Platform::FindModuleResource("MKDF", kDefinitionResourceNumber, resource)) {
      char message[128];
      std::snprintf(message, sizeof message, "Missing a resource! Type %s, number %i.", "json",
                    kDefinitionResourceNumber);
      ShowFrameBox((std::string(kExtensionName) + " - Error").c_str(), message, BoxIcon::Error);
      ShowFrameBox((caption + " - Error").c_str(), "JSON file not found on disk or in MFX resources",
                   BoxIcon::None);
      return -1;
    }
    // Copying the resource gives it the terminating zero byte that a text read from a file has, so
    // both go through the same parsing.
    text.assign(static_cast<const char*>(resource.data), resource.size);
  }

  std::string error;
  json_value* root = ParseDefinitionText(text, error);
  if (root == nullptr) {
    ShowFrameBox((caption + " - Error parsing JSON").c_str(), error.c_str(), BoxIcon::None);
    return -1;
  }

  bool used = false;
  // used tells this call whether its own tree went into the definition; if not, the tree is freed
  // below. definitionFromFile is set in here so that it describes the definition that was kept,
  // not the text of a later call.
  std::call_once(definitionBuilt, [&] {
    used = true;
    definitionFromFile = fromFile;
    definitionOwner = std::make_unique<ExtensionDefinition>(root);
    definition = definitionOwner.get();
  });
  // A later Initialize goes on with the first definition.
  if (!used) json_value_free(root);
  return 0;
}

// Fills the host's information record from the loaded definition. Before Initialize has built one
// it answers false and leaves info untouched.
bool FillRunObjectInfos(InfoRecord& info) {
  if (definition == nullptr) return false;
  info.conditions = definition->ConditionRoutines();
  info.actions = definition->ActionRoutines();
  info.expressions = definition->ExpressionRoutines();
  // The counts are 16-bit: a longer list is reported as the most the field
  // holds, not as its length modulo 65536.
  const auto reported = [](std::size_t count) {
    return static_cast<std::uint16_t>(count < 0xFFFF ? count : 0xFFFF);
  };
  info.conditionCount = reported(definition->DeclaredCount(AceKind::Condition));
  info.actionCount = reported(definition->DeclaredCount(AceKind::Action));
  info.expressionCount = reported(definition->DeclaredCount(AceKind::Expression));
  // A computed size is cached. When the computation fails, the record gets the 24 leading bytes
  // alone and the cache stays 0, so the next call tries again.
  if (settingsSize == 0) {
    std::uint16_t size = 0;
    info.settingsSize = ComputeSettingsSize(*definition, size)
                            ? (settingsSize = size)
                            : static_cast<std::uint16_t>(kSettingsLeadingBytes);
  } else {
    info.settingsSize = settingsSize;
  }
  info.reserved20 = 0;
  info.value24 = 100;
  info.value26 = 0;
  const json_value* identifier = JsonMember(definition->Root(), "Identifier");
  // Starting from zeros covers a missing or short identifier: the text MK gives the bytes M, K, 0,
  // 0.
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (identifier != nullptr && identifier->type == json_string) {
    std::memcpy(bytes, identifier->u.string.ptr,
                identifier->u.string.length < 4 ? identifier->u.string.length : 4);
  }
  std::memcpy(&info.identifier, bytes, sizeof bytes);
  info.buildNumber = kBuildNumber;
  return true;
}

// Builds the list on the first call and answers the same null-ended array afterwards; null while
// there is no definition. The array and its texts stay owned by this library, so the caller must
// not free them.
const char16_t** Dependencies() {
  if (definition == nullptr) return nullptr;
  if (dependenciesBuilt) return dependencySlots.data();
  const json_value* list = JsonMember(definition->Root(), "Dependencies");
  const std::size_t count = list != nullptr && list->type == json_array ? list->u.array.length : 0;
  // Room for the declared entries, the library's own JSON name and the closing null.
  dependencySlots.reserve(count + 2);
  if (definitionFromFile) {
    const std::string name = FileNamePart(ModulePathWithSuffix("json"));
    dependencyTexts.push_back(TextCodec::CopyZeroTerminated(name.c_str()));
    dependencySlots.push_back(dependencyTexts.back().get());
  }
  for (std::size_t i = 0; i < count; ++i) {
    const json_value* element = list->u.array.values[i];
    // An element that is not a string becomes an empty text. It still takes a slot, because a null
    // there would end the list early for the reader.
    dependencyTexts.push_back(
        TextCodec::CopyZeroTerminated(element->type == json_string ? element->u.string.ptr : ""));
    dependencySlots.push_back(dependencyTexts.back().get());
  }
  dependencySlots.push_back(nullptr);
  dependenciesBuilt = true;
  return dependencySlots.data();
}

}  // namespace Frame

namespace {

// Tells whether the declared ACE hands over exactly the words the member reads: the same count, a
// matching kind at each position and, for an expression, the same result kind.
bool DeclaresSignature(const ExtensionDefinition& declared, AceKind kind, std::size_t number,
                       const MemberSignature& signature) {
  const std::vector<AceInfo>& infos = declared.AceInfos(kind);
  if (number >= infos.size()) return false;  // a faulty element left no record
  const AceInfo& info = infos[number];
  // An AutoCount of 0 or more replaces the record's own parameter count; a negative one leaves
  // that count in force.
  const std::int16_t autoCount = declared.AutoCount(kind, number);
  const std::size_t count =
      autoCount >= 0 ? static_cast<std::size_t>(autoCount) : info.ParameterCount();
  if (count != signature.count || count > kMaxParameters) return false;
  const bool expression = kind == AceKind::Expression;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t code = info.TypeCode(i);
    // A text must carry the expression text code in an expression, while actions and conditions
    // accept either the text or the file code. An integer is refused when the parameter is a
    // float, since the word would then hold the float's bits.
    if (signature.parameters[i] == WordKind::Text) {
      if (expression ? code != kCodeExpressionText : code != kCodeText && code != kCodeFile)
        return false;
    } else if (info.IsFloat(i) || code != (expression ? kCodeExpressionNumber : kCodeNumber)) {
      return false;
    }
  }
  // Actions and conditions have no result to compare. An expression's flags must equal the
  // expected value, so any other result kind is refused.
  return !expression || info.Flags() == (signature.textResult ? kResultText : kResultInteger);
}

const char* KindName(AceKind kind) {
  return kind == AceKind::Action ? "Action" : kind == AceKind::Condition ? "Condition" : "Expression";
}

}  // namespace

// Links a member only after DeclaresSignature agrees. It needs the definition that Initialize
// builds, so a call made before that has no effect and is not remembered.
void Bind(AceKind kind, std::size_t number, LinkedMember member, const MemberSignature& signature,
          std::string_view memberName) {
  if (definition == nullptr) return;
  std::vector<LinkedMember>& links = definition->Links(kind);
  if (number >= links.size()) return;
  if (DeclaresSignature(*definition, kind, number, signature)) {
    links[number] = member;
    return;
  }
  // Clearing the link also drops a member bound to this number earlier, which leaves the number
  // with the fallback.
  links[number] = nullptr;
  // FirstMismatch limits the report, so binding the same number again does not raise the box
  // again.
  if (!definition->FirstMismatch(kind, number)) return;
  const std::string text = std::string(KindName(kind)) + " " + std::to_string(number) + " (" +
                           std::string(memberName) +
                           ") is declared with other parameters or another result than its "
                           "member takes. It is left out and does nothing.";
  ShowMessageBox("Marrowkit - Bind() error", text, BoxIcon::Error);
}

std::size_t DeclaredCount(AceKind kind) {
  return definition != nullptr ? definition->DeclaredCount(kind) : 0;
}

std::u16string ConvertUtf8ToWide(std::string_view utf8) {
  // Empty input returns early because the checks below treat a count of 0 as a failure, and back()
  // needs at least one element.
  if (utf8.empty()) return {};
  // The first call only counts, so the string can be made exactly as long as the result. Lengths
  // differ between the encodings: é is 2 bytes and 1 unit, an emoji such as U+1F600 is 4 bytes and
  // 2 units.
  const std::size_t units = TextCodec::Utf8ToUtf16(utf8.data(), utf8.size(), nullptr);
  MK_DEVELOPMENT_CHECK(units > 0,
                       "Failed to convert between string encodings, input string is broken.");
  std::u16string wide(units, u'\0');
  const std::size_t converted = TextCodec::Utf8ToUtf16(utf8.data(), utf8.size(), wide.data());
  MK_DEVELOPMENT_CHECK(converted == units, "Failed to convert between string encodings.");

  // The line is built only when a log is set, which spares the conversion back to UTF-8 otherwise.
  if (Platform::DebugOutputEnabled()) {
    std::string line = "Converted UTF8 To Wide: [";
    line.append(utf8.data(), utf8.size());
    line += "] to [";
    AppendUtf8(line, wide);
    line += "]\n";
    Platform::WriteDebugOutput(line);
  }

  MK_DEVELOPMENT_CHECK(utf8.back() != '\0', "Input ends with null.");
  MK_DEVELOPMENT_CHECK(wide.back() != u'\0', "Output ends with null.");
  return wide;
}

std::string ConvertWideToUtf8(std::u16string_view wide) {
  if (wide.empty()) return {};
  // Counts first and fills second, as in the other direction: the euro sign is 1 unit and 3 bytes.
  const std::size_t bytes = TextCodec::Utf16ToUtf8(wide.data(), wide.size(), nullptr);
  MK_DEVELOPMENT_CHECK(bytes > 0,
                       "Failed to convert between string encodings, input string is broken.");
  std::string utf8(bytes, '\0');
  const std::size_t converted = TextCodec::Utf16ToUtf8(wide.data(), wide.size(), utf8.data());
  MK_DEVELOPMENT_CHECK(converted == bytes, "Failed to convert between string encodings.");
  MK_DEVELOPMENT_CHECK(wide.back() != u'\0', "Input ends with null.");
  MK_DEVELOPMENT_CHECK(utf8.back() != '\0', "Output ends with null.");
  return utf8;
}

void ShowMessageBox(std::u16string_view title, std::u16string_view text, BoxIcon icon) {
  // The platform layer takes a plain number: 1 for an error box, 0 for any other icon.
  Platform::ShowMessageBox(title, text, icon == BoxIcon::Error ? 1 : 0);
}

// Converts both texts and forwards to the wide overload. It calls TextCodec directly instead of
// ConvertUtf8ToWide, so a box with an empty or malformed text does not run into that function's
// development checks.
void ShowMessageBox(std::string_view title, std::string_view text, BoxIcon icon) {
  std::u16string wideTitle(TextCodec::Utf8ToUtf16(title.data(), title.size(), nullptr), u'\0');
  TextCodec::Utf8ToUtf16(title.data(), title.size(), wideTitle.data());
  std::u16string wideText(TextCodec::Utf8ToUtf16(text.data(), text.size(), nullptr), u'\0');
  TextCodec::Utf8ToUtf16(text.data(), text.size(), wideText.data());
  ShowMessageBox(std::u16string_view(wideTitle), std::u16string_view(wideText), icon);
}

}  // namespace Marrowkit

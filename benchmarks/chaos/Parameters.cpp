/*
 * Makes the arguments for a call from one shared random engine. For looks up a role for each
 * parameter, then lets Sensible pick a value that fits the role or Hostile pick one by declared
 * type. Names passed to LearnBucket and LearnObject join the fixed pools as sources for later
 * sensible values. Both paths record the download destinations they hand out. The draws happen in
 * a fixed order, so an added or removed draw changes the values that follow for the same seed.
 */
#include "Parameters.h"

#include <algorithm>
#include <climits>
#include <map>

namespace chaos {

// Any marks a parameter without a known meaning, which For leaves to Hostile. A new role needs its
// own case in Sensible, or it falls through to HostileText even where an integer is expected.
enum class ParameterMaker::Role {
  Any, ProjectName, ProjectId, ProjectNumber, ProjectNamePrefix, ProjectIdPrefix,
  BucketName, NewBucketName, BucketId, BucketPrefix, ObjectName, NewObjectName, ObjectPrefix,
  Content, ContentType, UploadFile, DownloadFile, KeyFile, Email, Permission,
  Location, StorageClass, StorageClasses, RuleAction, Age, Date, Count, Flag, RuleIndex,
  MetadataKey, MetadataValue, MemoryFirst, MemorySecond,
};

namespace {


// Bucket and object names are drawn from small pools so that the same names
// meet again: creating what exists, selecting what was deleted.
std::vector<std::u16string> NamePool(const char16_t* stem, int count, const char16_t* suffix = u"") {
  std::vector<std::u16string> names;
  // Numbers run from 0 to count - 1 without padding: stem "object-", count 16 and suffix ".txt"
  // give object-0.txt to object-15.txt.
  for (int i = 0; i < count; ++i) names.push_back(stem + hostsim::Widen(std::to_string(i)) + suffix);
  return names;
}

const std::vector<std::u16string> kBucketPool = NamePool(u"chaos-bucket-", 24);
// The extra names test escaping and path handling: a space, a trailing slash, a non-ASCII letter,
// reserved URL characters, and a literal %2F that a missed or doubled escape would turn into
// another name.
const std::vector<std::u16string> kObjectPool = [] {
  auto names = NamePool(u"object-", 16, u".txt");
  for (const char16_t* name : {u"notes/a b.txt", u"dir/", u"\u00fcber.png", u"a%2Fb", u"deep/er/x.bin",
                               u"image.PNG", u"movie.mp4", u"?&#"})
    names.push_back(name);
  return names;
}();

// Texts no rule accepts, or that are easy to get wrong.
const std::vector<std::u16string> kHostileTexts = {
    u"", u" ", u"   ", u"\u3000\u00a0", u"\t", u"\r\n", u"\x01\x02\x1f",
    u"UPPER-CASE", u"a", u"ab", u"-leading", u"trailing-", u"a..b", u".dot", u"dot.", u"192.168.5.4",
    u"lorv-bucket", u"my-lorvex-bucket", u"under_score", u"has space", u"x@y", u"slash/inside",
    u"%", u"%00", u"%zz", u"%2F", u"?a=b&c=d", u"#fragment", u"../../etc/passwd", u"/", u"\\",
    u"\"quoted\"", u"'", u"<tag>", u"{\"json\":1}", u"[]", u"null", u"-1", u"0", u"4294967296",
    u"99999999999999999999", u"1e9", u"0x10", u"\u00dcn\u00efc\u00f8d\u00e9", u"\u540d\u524d",
    u"\U0001F600", u"\xD800", u"a\xDC00" u"b", u"\xDBFF", u"\xDC00\xD800", u"\xFFFE\xFFFF",
    u"\u202e\u200b\ufeff", u"Production", u"PRODUCTION", u"alpha-1", u"1001",
};

// Values sit on both sides of the 8-bit, 16-bit and signed 32-bit limits, where narrowing or
// adding one wraps.
const std::vector<std::int32_t> kHostileIntegers = {0, 1, -1, 2, 255, 256, 65535, 65536, INT_MAX,
                                                    INT_MIN, INT_MAX - 1, INT_MIN + 1, -1000, 1 << 28};

std::u16string Repeat(const std::u16string& unit, std::size_t times) {
  std::u16string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

}  // namespace

// The engine is kept by reference and must outlive the maker; the world is owned.
ParameterMaker::ParameterMaker(World world, std::mt19937_64& random)
    : world_(std::move(world)), random_(random) {}

template <typename T>
const T& ParameterMaker::Pick(const std::vector<T>& from) {
  // Both bounds are inclusive, hence size() - 1. The list must not be empty, since 0 - 1 wraps to
  // the largest size_t. The result refers into the list, so a caller passing a temporary has to
  // copy the value within the same expression, as the returns in Sensible do.
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
}

bool ParameterMaker::Chance(double p) { return std::bernoulli_distribution(p)(random_); }

// The meaning of each parameter, by member; members not listed get Any.
std::vector<ParameterMaker::Role> ParameterMaker::RolesOf(const Ace& ace) const {
  // Roles are matched by position, so each list must follow the parameter order of its member.
  // Sensible does not check the declared type, and a misplaced role would pass text for an integer
  // or the reverse.
  static const std::map<std::string, std::vector<Role>> roles = {
      {"Projects_LoopByName", {Role::ProjectNamePrefix}},
      {"Projects_LoopByID", {Role::ProjectIdPrefix}},
      {"Project_SelectByName", {Role::ProjectName}},
      {"Project_SelectByID", {Role::ProjectId}},
      {"Project_SelectByNumber", {Role::ProjectNumber}},
      {"Project_Exists", {Role::ProjectName}},
      {"Buckets_LoopByName", {Role::BucketPrefix}},
      {"Bucket_CreateOld", {Role::NewBucketName, Role::Location}},
      {"Bucket_SelectByName", {Role::BucketName}},
      {"Bucket_SelectByID", {Role::BucketId}},
      {"Bucket_Exists", {Role::BucketName}},
      {"Objects_LoopByName", {Role::ObjectPrefix}},
      {"LifecycleRule_AddOld", {Role::Age, Role::Date, Role::Count}},
      {"LifecycleRule_SetIsLive", {Role::RuleIndex, Role::Flag}},
      {"LifecycleRule_Delete", {Role::RuleIndex}},
      {"Object_SelectByName", {Role::ObjectName}},
      {"Object_Exists", {Role::ObjectName}},
      {"Object_CreateFromText", {Role::NewObjectName, Role::Content}},
      {"Object_CreateFromFile", {Role::NewObjectName, Role::UploadFile, Role::ContentType}},
      {"Object_CreateFromMemory",
       {Role::NewObjectName, Role::MemoryFirst, Role::MemorySecond, Role::ContentType}},
      {"Object_DownloadToFile", {Role::DownloadFile}},
      {"Object_SetMetadata", {Role::MetadataKey, Role::MetadataValue}},
      {"Object_Metadata", {Role::MetadataKey}},
      {"Account_ServiceLogin", {Role::KeyFile, Role::Email, Role::Permission}},
      {"Object_RewriteCurrentWithAnother", {Role::BucketName, Role::ObjectName}},
      {"Object_RewriteAnotherWithCurrent", {Role::BucketName, Role::NewObjectName}},
      {"Bucket_Create", {Role::NewBucketName, Role::Location, Role::StorageClass}},
      {"Bucket_SetLoggingDestination", {Role::BucketName, Role::ObjectPrefix}},
      {"Bucket_SetLoggingServiceAccess", {Role::Flag}},
      {"LifecycleRule_Add",
       {Role::Age, Role::Date, Role::Count, Role::Flag, Role::StorageClasses, Role::RuleAction}},
  };
  auto found = roles.find(ace.member);
  std::vector<Role> result(ace.params.size(), Role::Any);
  // The table entry counts only if its length matches the signature; otherwise every parameter
  // stays Any. Either way there is one role per parameter, which lets For index both lists
  // together.
  if (found != roles.end() && found->second.size() == ace.params.size()) result = found->second;
  return result;
}

// An account is picked on every call, even when no role uses it, so the world needs at least one.
std::vector<hostsim::Param> ParameterMaker::For(const Ace& ace) {
  const std::vector<Role> roles = RolesOf(ace);
  // The key file, e-mail and permission of one login belong to one account.
  const World::Account& account = Pick(world_.accounts);
  std::vector<hostsim::Param> params;
  for (std::size_t i = 0; i < ace.params.size(); ++i) {
    // Each parameter is decided separately: a login with three roles gets three sensible values in
    // about 42% of calls (0.75 cubed). For Any the test stops before Chance, so no number is
    // drawn.
    if (roles[i] != Role::Any && Chance(0.75))
      params.push_back(Sensible(roles[i], account));
    else
      params.push_back(Hostile(ace.params[i], roles[i]));
  }
  return params;
}

void ParameterMaker::LearnBucket(const std::u16string& name, const std::u16string& id) {
  // Keeps up to 32 distinct texts, oldest first, and drops the oldest to make room. A repeated
  // text keeps its old place. Name and ID are learned separately, so equal positions in the two
  // lists need not belong to one bucket.
  auto learn = [&](std::vector<std::u16string>& pool, const std::u16string& text) {
    if (text.empty() || std::find(pool.begin(), pool.end(), text) != pool.end()) return;
    if (pool.size() >= 32) pool.erase(pool.begin());
    pool.push_back(text);
  };
  learn(bucketNames_, name);
  learn(bucketIds_, id);
}

// Follows the same rule as LearnBucket: empty and known names are ignored, and the 33rd distinct
// name pushes out the first.
void ParameterMaker::LearnObject(const std::u16string& name) {
  if (name.empty() || std::find(objectNames_.begin(), objectNames_.end(), name) != objectNames_.end())
    return;
  if (objectNames_.size() >= 32) objectNames_.erase(objectNames_.begin());
  objectNames_.push_back(name);
}

std::u16string ParameterMaker::Prefix(const std::u16string& text) {
  // The length may be 0 or the whole text: "chaos-bucket-7" has 14 units and so 15 possible
  // prefixes. The cut counts UTF-16 units and can split a surrogate pair.
  return text.substr(0, std::uniform_int_distribution<std::size_t>(0, text.size())(random_));
}

std::u16string ParameterMaker::ChangeCase(std::u16string text) {
  for (char16_t& c : text) {
    if (!Chance(0.3)) continue;
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

hostsim::Param ParameterMaker::Sensible(Role role, const World::Account& account) {
  auto integer = [&](int low, int high) -> hostsim::Param {
    return std::uniform_int_distribution<std::int32_t>(low, high)(random_);
  };
  // Until something has been learned, the fixed pool is the only source; after that, learned names
  // are taken 60% of the time. The lambda returns a copy, so later changes to the learned lists do
  // not affect it.
  auto known = [&](const std::vector<std::u16string>& learned, const std::vector<std::u16string>& pool) {
    return !learned.empty() && Chance(0.6) ? Pick(learned) : Pick(pool);
  };
  switch (role) {
    case Role::ProjectName: return ChangeCase(Pick(world_.projectNames));
    case Role::ProjectId: return ChangeCase(Pick(world_.projectIds));
    case Role::ProjectNumber: return Pick(world_.projectNumbers);
    case Role::ProjectNamePrefix: return Prefix(ChangeCase(Pick(world_.projectNames)));
    case Role::ProjectIdPrefix: return Prefix(Pick(world_.projectIds));
    case Role::BucketName: return known(bucketNames_, kBucketPool);
    case Role::NewBucketName: return Pick(kBucketPool);
    case Role::BucketId: return known(bucketIds_, kBucketPool);
    case Role::BucketPrefix: return Prefix(known(bucketNames_, kBucketPool));
    case Role::ObjectName: return known(objectNames_, kObjectPool);
    case Role::NewObjectName: return Pick(kObjectPool);
    case Role::ObjectPrefix: return Prefix(known(objectNames_, kObjectPool));
    case Role::Content:
      // RandomText may overshoot by one unit, so content can reach 2001 units.
      return Chance(0.1) ? std::u16string() : RandomText(std::uniform_int_distribution<std::size_t>(1, 2000)(random_));
    case Role::ContentType:
      return Pick(std::vector<std::u16string>{u"text/plain", u"", u"image/png", u"application/octet-stream",
                                              u"text/plain; charset=utf-8", u"application/json"});
    case Role::UploadFile: return hostsim::Widen(Pick(world_.uploadFiles).string());
    case Role::DownloadFile: {
      // With only twelve names, download-0.bin to download-11.bin, destinations soon repeat. The
      // set holds each path once.
      auto path = world_.downloadDirectory / ("download-" + std::to_string(random_() % 12) + ".bin");
      downloadPaths_.insert(path);
      return hostsim::Widen(path.string());
    }
    case Role::KeyFile: return hostsim::Widen(account.keyFile.string());
    case Role::Email: return Chance(0.9) ? account.email : ChangeCase(account.email);
    case Role::Permission: return Pick(std::vector<std::u16string>{u"full-control", u"read-write", u"read-only"});
    case Role::Location: return Pick(std::vector<std::u16string>{u"US", u"EU", u"ASIA", u"us-east1", u""});
    case Role::StorageClass:
      return Pick(std::vector<std::u16string>{u"STANDARD", u"NEARLINE", u"COLDLINE", u"MULTI_REGIONAL", u""});
    case Role::StorageClasses:
      return Pick(std::vector<std::u16string>{u"STANDARD", u"NEARLINE,COLDLINE", u"", u"ARCHIVE"});
    case Role::RuleAction: return Pick(std::vector<std::u16string>{u"Delete", u"SetStorageClass", u""});
    case Role::Date: return Pick(std::vector<std::u16string>{u"2020-01-01", u"", u"2031-12-31"});
    // The lower bound of -1 lets even a sensible age, count or rule index be negative.
    case Role::Age: return integer(-1, 400);
    case Role::Count: return integer(-1, 5);
    case Role::Flag: return integer(0, 1);
    case Role::RuleIndex: return integer(-1, 4);
    case Role::MetadataKey: return Pick(std::vector<std::u16string>{u"colour", u"owner", u"k", u"x-custom-a"});
    case Role::MetadataValue: return Pick(std::vector<std::u16string>{u"blue", u"", u"\u00e9t\u00e9", u"1"});
    // The two memory values are drawn independently, so either may be the larger and both may be
    // 0.
    case Role::MemoryFirst: return integer(0, 64);
    case Role::MemorySecond: return integer(0, 64);
    case Role::Any: break;
  }
  return HostileText();
}

// The role matters only for files, where HostilePath must know whether the path will be written
// to.
hostsim::Param ParameterMaker::Hostile(ParamType type, Role role) {
  switch (type) {
    case ParamType::Integer: return HostileInteger();
    case ParamType::File: return HostilePath(role);
    case ParamType::Text: break;
  }
  return HostileText();
}

std::u16string ParameterMaker::HostileText() {
  // Cases 0 to 3 get one draw in ten each; the listed texts alone get the remaining six.
  switch (std::uniform_int_distribution<int>(0, 9)(random_)) {
    case 0: return RandomText(std::uniform_int_distribution<std::size_t>(1, 300)(random_));
    case 1: {
      // Very long: past every name limit, past the service's request-line limit.
      static const std::vector<std::size_t> lengths = {64, 223, 1025, 8193, 70000};
      // The second unit is three UTF-16 units long, one for the letter and two for the astral
      // pair, so 70000 repeats give 210000 units.
      return Repeat(Chance(0.5) ? u"a" : u"\u00e9\U0001F600", Pick(lengths));
    }
    // Joining can create what neither part holds: \xDBFF followed by \xDC00\xD800 forms one valid
    // pair and a lone surrogate.
    case 2: return Pick(kHostileTexts) + Pick(kHostileTexts);
    case 3: return ChangeCase(Pick(kBucketPool)) + Pick(kHostileTexts);
    default: return Pick(kHostileTexts);
  }
}

std::int32_t ParameterMaker::HostileInteger() {
  // Keeps the low 32 bits of the 64-bit draw, so the whole signed range can occur: 0xFFFFFFFF
  // becomes -1.
  if (Chance(0.3)) return static_cast<std::int32_t>(static_cast<std::uint32_t>(random_()));
  return Pick(kHostileIntegers);
}

// Paths that do not exist, folders, paths through files, and (for the key
// file) files that are no key. A download never gets the key files: it would
// overwrite them.
std::u16string ParameterMaker::HostilePath(Role role) {
  const std::filesystem::path& work = world_.workDirectory;
  std::vector<std::filesystem::path> paths = {
      "", work / "missing.bin", work / "no-folder" / "x.txt", work, world_.downloadDirectory,
      work / "files" / ".", "relative-download.txt", work / "files" / "plain.txt" / "under-a-file",
      std::filesystem::path(std::string(300, 'n')) / "long.txt", work / "trailing-slash" / "",
      work / "files" / "f\u00fcr-s\u00e9.txt", "/proc/self/nonexistent",
  };
  // The role, not the call, decides this, so a call that writes to a file needs the DownloadFile
  // role in the table.
  if (role != Role::DownloadFile) {
    for (const auto& file : world_.uploadFiles) paths.push_back(file);
    for (const auto& account : world_.accounts) paths.push_back(account.keyFile);
  }
  std::u16string path = hostsim::Widen(Pick(paths).string());
  if (Chance(0.15)) path += Pick(kHostileTexts);
  // Replaces the path chosen so far, suffix included, with 6001 characters, more than Linux's
  // PATH_MAX of 4096.
  if (Chance(0.05)) path = Repeat(u"d/", 3000) + u"x";
  if (role == Role::DownloadFile) {
    // Runs last because the suffix may have changed the path, and before the insert so that the
    // set holds the final name.
    for (const auto& account : world_.accounts)
      if (path == hostsim::Widen(account.keyFile.string())) path += u".copy";
    downloadPaths_.insert(std::filesystem::path(hostsim::Narrow(path)));
  }
  return path;
}

std::u16string ParameterMaker::RandomText(std::size_t length) {
  // Mostly ASCII, with Latin, CJK, astral pairs, lone surrogates and controls.
  std::u16string text;
  text.reserve(length);
  // Out of twenty kinds, twelve are ASCII, two Latin and two CJK; pairs, lone surrogates, controls
  // and the top of the BMP get one each.
  std::uniform_int_distribution<int> kind(0, 19);
  while (text.size() < length) {
    const int k = kind(random_);
    // Draws as int because the standard does not allow char16_t as the type of
    // uniform_int_distribution.
    auto in = [&](char16_t low, char16_t high) {
      return static_cast<char16_t>(std::uniform_int_distribution<int>(low, high)(random_));
    };
    if (k < 12) text.push_back(in(0x20, 0x7E));
    else if (k < 14) text.push_back(in(0xA0, 0x17F));
    else if (k < 16) text.push_back(in(0x4E00, 0x9FFF));
    else if (k == 16) { text.push_back(in(0xD800, 0xDBFF)); text.push_back(in(0xDC00, 0xDFFF)); }
    else if (k == 17) text.push_back(in(0xD800, 0xDFFF));
    else if (k == 18) text.push_back(in(0x01, 0x1F));
    else text.push_back(in(0xFFF0, 0xFFFF));
  }
  return text;
}

std::string Describe(const hostsim::Param& param) {
  if (auto* integer = std::get_if<std::int32_t>(&param)) return std::to_string(*integer);
  if (auto* real = std::get_if<float>(&param)) return std::to_string(*real);
  if (std::holds_alternative<std::nullptr_t>(param)) return "null";
  // Text is the last alternative tried; std::get throws if the variant holds anything else.
  const std::u16string& text = std::get<std::u16string>(param);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    const char16_t c = text[i];
    // Quotes and backslashes are escaped as well, so a quote inside the text cannot look like its
    // end.
    if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Seven bytes are needed: backslash, u, four hex digits and the terminator. A char16_t never
      // takes more than four digits.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  // A text of 41 units shows its first 40, followed by the closing quote and ...(41 units).
  out += text.size() > 40 ? "\"...(" + std::to_string(text.size()) + " units)" : "\"";
  return out;
}

}  // namespace chaos

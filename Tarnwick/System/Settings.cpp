#include "Settings.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "../../Marrowkit/Lib/Shared/Platform.h"
#include "OperatingSystem.h"
#include "Text.h"

namespace {

// What a value of a setting is checked for as it is read.
enum class Kind {
  Text,    // any text
  Secret,  // any text, never quoted in an error
  Origin,  // an origin: the slashes that end it dropped
  Path,    // a file: relative to the settings file's folder when it comes from there
  Whole,   // a whole number within [least, most]
};

// One setting: its name (the environment variable and the file's key), its
// default, and where its value goes.
struct Setting {
  const char* name;
  const char* fallback;
  Kind kind;
  std::function<void(Settings&, const std::string&)> store;
  const char* unit = nullptr;  // of a whole number: "seconds", "threads", "bytes"
  std::uint64_t least = 0;
  std::uint64_t most = 0;
};

// A request may take up to a day: the HTTP library's timers count
// microseconds in 64 bits, so any of these is honoured.
constexpr std::uint64_t kMostSeconds = 24 * 60 * 60;
// The pool's threads are started at once in the game's 32-bit address space,
// with 256 KiB of stack each on Linux and the game executable's reservation
// (1 MiB as a rule) on Windows: 256 threads take 64 MiB, or a quarter of a
// gibibyte, and leave the game the rest. Some thousands exhaust the address
// space of either.
constexpr std::uint64_t kMostWorkerThreads = 256;
// A reply of up to 1 GiB read into memory: more cannot be had in one piece of
// a 32-bit address space.
constexpr std::uint64_t kMostReplyBytes = 1024ull * 1024 * 1024;
// Retries for an hour at most, the first wait a minute at most; a resumable
// threshold up to the largest object the service keeps (5 TiB).
constexpr std::uint64_t kMostRetrySeconds = 60 * 60;
constexpr std::uint64_t kMostFirstWaitMilliseconds = 60 * 1000;
constexpr std::uint64_t kMostObjectBytes = 5ull << 40;

template <typename Value>
std::function<void(Settings&, const std::string&)> Number(Value Settings::*field) {
  return [field](Settings& settings, const std::string& value) {
    settings.*field = Value(std::strtoull(value.c_str(), nullptr, 10));
  };
}

std::function<void(Settings&, const std::string&)> Text(std::string Settings::*field) {
  return [field](Settings& settings, const std::string& value) { settings.*field = value; };
}

const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {"TARNWICK_SERVICE_ORIGIN", "https://127.0.0.1:8443", Kind::Origin, Text(&Settings::serviceOrigin)},
      {"TARNWICK_CA_FILE", "", Kind::Path, Text(&Settings::caFile)},
      {"TARNWICK_TOKEN_URL", "", Kind::Text, Text(&Settings::tokenUrl)},
      {"TARNWICK_PROJECT_LIST_URL", "", Kind::Text, Text(&Settings::projectListUrl)},
      {"TARNWICK_KEY_FILE_PASSWORD", "bramblewix", Kind::Secret, Text(&Settings::keyFilePassword)},
      {"TARNWICK_ANALYTICS_GROUP_EMAIL", "cloud-storage-analytics@storage.local", Kind::Text,
       Text(&Settings::analyticsGroupEmail)},
      {"TARNWICK_REQUEST_TIMEOUT", "30", Kind::Whole, Number(&Settings::requestTimeout), "seconds", 1,
       kMostSeconds},
      {"TARNWICK_WORKER_THREADS", "64", Kind::Whole, Number(&Settings::workerThreads), "threads", 1,
       kMostWorkerThreads},
      {"TARNWICK_LIST_REPLY_LIMIT", "16777216", Kind::Whole, Number(&Settings::listReplyLimit), "bytes", 1,
       kMostReplyBytes},
      {"TARNWICK_OBJECT_TEXT_LIMIT", "16777216", Kind::Whole, Number(&Settings::objectTextLimit), "bytes", 1,
       kMostReplyBytes},
      {"TARNWICK_RETRY_TIME", "60", Kind::Whole, Number(&Settings::retryTime), "seconds", 0, kMostRetrySeconds},
      {"TARNWICK_RETRY_FIRST_WAIT", "1000", Kind::Whole, Number(&Settings::retryFirstWait), "milliseconds", 1,
       kMostFirstWaitMilliseconds},
      {"TARNWICK_RESUMABLE_UPLOAD_SIZE", "8388608", Kind::Whole, Number(&Settings::resumableUploadSize), "bytes", 1,
       kMostObjectBytes},
  };
  return table;
}

const Setting* Named(const std::string& name) {
  for (const Setting& setting : Table())
    if (name == setting.name) return &setting;
  return nullptr;
}

// The setting whose name the text begins with, ignoring the case of A-Z.
const Setting* NamedAtStart(const std::string& text) {
  for (const Setting& setting : Table()) {
    const std::string name = setting.name;
    if (text.size() < name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = text[i] >= 'a' && text[i] <= 'z' ? char(text[i] - 'a' + 'A') : text[i];
      same = c == name[i];
    }
    if (same) return &setting;
  }
  return nullptr;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string Expected(const Setting& setting) {
  return "a whole number of " + std::string(setting.unit) + " from " + std::to_string(setting.least) +
         " to " + std::to_string(setting.most);
}

bool WholeWithin(const Setting& setting, const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const std::uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  return value >= setting.least && value <= setting.most;
}

bool Quoted(const std::string& value) {
  return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

// Whether the file holds at least one PEM certificate OpenSSL reads.
bool HoldsPemCertificate(const std::string& bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(bytes.data(), int(bytes.size())), BIO_free);
  if (!source) return false;
  X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr);
  if (certificate == nullptr) return false;
  X509_free(certificate);
  return true;
}

// Why the value cannot be used for the setting (the text that follows the
// setting's name), or empty when it can. A path is checked as it will be
// opened: `value` is the resolved one.
std::string Fault(const Setting& setting, const std::string& value) {
  if (setting.kind != Kind::Secret && Quoted(value))
    return "is in quotes; write the value without them";
  switch (setting.kind) {
    case Kind::Whole:
      if (!WholeWithin(setting, value)) return "must be " + Expected(setting) + ", not " + QuotedForError(value);
      return {};
    case Kind::Origin:
      return {};  // told by every request: the pipeline checks it whole
    case Kind::Path: {
      if (value.empty()) return {};
      const std::string named = "names " + QuotedForError(value) + ", ";
      std::string reason;
      os::File file;
      if (!file.OpenForReading(value, reason)) {
        if (!Marrowkit::Platform::PathExists(value)) return named + "which does not exist";
        return named + "which cannot be read (" + reason + ")";
      }
      // A file of certificates is some KiB; one of many MiB is something else.
      if (file.Size() > 64 * 1024 * 1024) return named + "which holds no PEM certificate";
      std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
      std::size_t done = 0;
      while (done < bytes.size()) {
        const std::int64_t got = file.Read(&bytes[done], bytes.size() - done, reason);
        if (got < 0) return named + "which cannot be read (" + reason + ")";
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
      }
      bytes.resize(done);
      if (!HoldsPemCertificate(bytes)) return named + "which holds no PEM certificate";
      return {};
    }
    case Kind::Text:
    case Kind::Secret:
      return {};
  }
  return {};
}

// The folder of a file's path, with its separator, or empty.
std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of(os::PathSeparators());
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

// The file's values by setting; false with the problem when the file cannot
// be read or holds a fault (the first one is told).
bool ReadFile(const std::string& path, std::vector<std::pair<const Setting*, std::string>>& values,
              std::string& problem) {
  std::string bytes;
  if (!Marrowkit::Platform::ReadWholeFile(path, bytes)) {
    problem = "The settings file \"" + path + "\" could not be read; the default settings hold.";
    return false;
  }
  std::string text;
  int badLine = 0;
  if (!DecodeTextFile(bytes, text, badLine)) {
    problem = "The settings file \"" + path + "\", line " + std::to_string(badLine) +
              ": the text is neither UTF-8 nor UTF-16 with a byte order mark; the default settings hold.";
    return false;
  }
  bytes.clear();
  std::size_t start = 0;
  for (int line = 1; start <= text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string content = Trimmed(text.substr(start, end - start));
    start = end + 1;
    if (content.empty() || content[0] == '#' || content[0] == ';') continue;
    const std::string where = "The settings file \"" + path + "\", line " + std::to_string(line) + ": ";
    const std::size_t equals = content.find('=');
    if (equals == std::string::npos) {
      // A setting's line without its "=": only the name is told, for the
      // rest may be a password.
      if (const Setting* setting = NamedAtStart(content))
        problem = where + setting->name + " has no \"=\" between its name and its value; the default settings hold.";
      else
        problem = where + QuotedForError(content) + " is not NAME=value; the default settings hold.";
      return false;
    }
    const std::string name = Trimmed(content.substr(0, equals));
    const Setting* setting = Named(name);
    if (setting == nullptr) {
      problem = where + QuotedForError(name) + " is not a setting; the default settings hold.";
      return false;
    }
    std::string value = Trimmed(content.substr(equals + 1));
    if (setting->kind == Kind::Path && !value.empty() && !Quoted(value) && os::IsRelativePath(value))
      value = FolderOf(path) + value;
    if (const std::string fault = Fault(*setting, value); !fault.empty()) {
      problem = where + name + " " + fault + "; the default settings hold.";
      return false;
    }
    values.emplace_back(setting, value);
  }
  return true;
}

void Store(Settings& settings, const Setting& setting, const std::string& value) {
  setting.store(settings, value);
  if (setting.kind == Kind::Origin)
    while (!settings.serviceOrigin.empty() && settings.serviceOrigin.back() == '/') settings.serviceOrigin.pop_back();
}

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

}  // namespace

std::string Settings::FindSettingsFile() {
  const auto withIni = [](const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return path + ".ini";
    return path.substr(0, dot + 1) + "ini";
  };
  const std::string library = Marrowkit::Platform::ModulePath();
  const std::string besideLibrary = library.empty() ? std::string() : withIni(library);
  if (!besideLibrary.empty() && Marrowkit::Platform::PathExists(besideLibrary)) return besideLibrary;
  const std::string application = Marrowkit::Platform::HostApplicationPath();
  const std::size_t separator = application.find_last_of("/\\");
  if (besideLibrary.empty() || separator == std::string::npos) return {};
  const std::size_t nameStart = besideLibrary.find_last_of("/\\");
  const std::string besideApplication =
      application.substr(0, separator + 1) +
      besideLibrary.substr(nameStart == std::string::npos ? 0 : nameStart + 1);
  return Marrowkit::Platform::PathExists(besideApplication) ? besideApplication : std::string();
}

Settings Settings::Load() { return Load(FindSettingsFile(), ProcessEnvironment); }

Settings Settings::Load(const std::string& settingsFile, const char* (*environment)(const char* name)) {
  Settings settings;
  for (const Setting& setting : Table()) Store(settings, setting, setting.fallback);
  std::vector<std::pair<const Setting*, std::string>> fromFile;
  if (!settingsFile.empty() && !ReadFile(settingsFile, fromFile, settings.fileProblem)) fromFile.clear();
  for (const auto& [setting, value] : fromFile) Store(settings, *setting, value);
  // The environment wins; a value it cannot take is passed over with an error.
  for (const Setting& setting : Table()) {
    const char* value = environment(setting.name);
    if (value == nullptr || *value == '\0') continue;
    if (const std::string fault = Fault(setting, value); !fault.empty()) {
      settings.environmentProblems.push_back("The environment variable " + std::string(setting.name) + " " +
                                             fault + "; it is passed over.");
      continue;
    }
    Store(settings, setting, value);
  }
  return settings;
}

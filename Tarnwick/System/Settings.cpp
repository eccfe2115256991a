#include "Settings.h"

#include <cstdlib>
#include <functional>
#include <vector>

#include "../../Marrowkit/Lib/Shared/Platform.h"

namespace {

// One setting: its name (the environment variable and the file's key), its
// default, and how a text becomes its value (false for a bad text).
struct Setting {
  const char* name;
  const char* fallback;
  const char* expected;  // what a bad value is told it should be
  std::function<bool(Settings&, const std::string&)> store;
};

bool PositiveWhole(const std::string& text, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value > 0;
}

// How a setting's text becomes its value: as it is, or a whole number above 0.
std::function<bool(Settings&, const std::string&)> Text(std::string Settings::*field) {
  return [field](Settings& settings, const std::string& value) {
    settings.*field = value;
    return true;
  };
}

template <typename Value>
std::function<bool(Settings&, const std::string&)> Whole(Value Settings::*field) {
  return [field](Settings& settings, const std::string& value) {
    long number = 0;
    if (!PositiveWhole(value, number)) return false;
    settings.*field = Value(number);
    return true;
  };
}

// The same, where 0 is allowed too.
template <typename Value>
std::function<bool(Settings&, const std::string&)> WholeOrZero(Value Settings::*field) {
  return [field](Settings& settings, const std::string& value) {
    long number = 0;
    if (value != "0" && !PositiveWhole(value, number)) return false;
    settings.*field = Value(number);
    return true;
  };
}

const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {"TARNWICK_SERVICE_ORIGIN", "https://127.0.0.1:8443", nullptr,
       [](Settings& s, const std::string& v) {
         s.serviceOrigin = v;
         while (!s.serviceOrigin.empty() && s.serviceOrigin.back() == '/') s.serviceOrigin.pop_back();
         return true;
       }},
      {"TARNWICK_CA_FILE", "", nullptr, Text(&Settings::caFile)},
      {"TARNWICK_KEY_FILE_PASSWORD", "bramblewix", nullptr, Text(&Settings::keyFilePassword)},
      {"TARNWICK_ANALYTICS_GROUP_EMAIL", "cloud-storage-analytics@storage.local", nullptr,
       Text(&Settings::analyticsGroupEmail)},
      {"TARNWICK_REQUEST_TIMEOUT", "30", "a whole number of seconds above 0", Whole(&Settings::requestTimeout)},
      {"TARNWICK_WORKER_THREADS", "64", "a whole number of threads above 0", Whole(&Settings::workerThreads)},
      {"TARNWICK_LIST_REPLY_LIMIT", "16777216", "a whole number of bytes above 0", Whole(&Settings::listReplyLimit)},
      {"TARNWICK_OBJECT_TEXT_LIMIT", "16777216", "a whole number of bytes above 0",
       Whole(&Settings::objectTextLimit)},
      {"TARNWICK_RETRY_TIME", "60", "a whole number of seconds, 0 or above", WholeOrZero(&Settings::retryTime)},
      {"TARNWICK_RETRY_FIRST_WAIT", "1000", "a whole number of milliseconds above 0",
       Whole(&Settings::retryFirstWait)},
      {"TARNWICK_RESUMABLE_UPLOAD_SIZE", "8388608", "a whole number of bytes above 0",
       Whole(&Settings::resumableUploadSize)},
  };
  return table;
}

const Setting* Named(const std::string& name) {
  for (const Setting& setting : Table())
    if (name == setting.name) return &setting;
  return nullptr;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The file's values by setting; false with the problem when the file cannot
// be read or holds a fault (the first one is told).
bool ReadFile(const std::string& path, std::vector<std::pair<const Setting*, std::string>>& values,
              std::string& problem) {
  std::string text;
  if (!Marrowkit::Platform::ReadWholeFile(path, text)) {
    problem = "The settings file \"" + path + "\" could not be read; the default settings hold.";
    return false;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a byte order mark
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
      problem = where + "\"" + content + "\" is not NAME=value; the default settings hold.";
      return false;
    }
    const std::string name = Trimmed(content.substr(0, equals));
    const Setting* setting = Named(name);
    if (setting == nullptr) {
      problem = where + "\"" + name + "\" is not a setting; the default settings hold.";
      return false;
    }
    const std::string value = Trimmed(content.substr(equals + 1));
    Settings probe;
    if (!setting->store(probe, value)) {
      problem = where + name + " must be " + setting->expected + ", not \"" + value +
                "\"; the default settings hold.";
      return false;
    }
    values.emplace_back(setting, value);
  }
  return true;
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
  for (const Setting& setting : Table()) setting.store(settings, setting.fallback);
  std::vector<std::pair<const Setting*, std::string>> fromFile;
  if (!settingsFile.empty() && !ReadFile(settingsFile, fromFile, settings.fileProblem)) fromFile.clear();
  for (const auto& [setting, value] : fromFile) setting->store(settings, value);
  // The environment wins; a bad value there is passed over, as it always was.
  for (const Setting& setting : Table()) {
    const char* value = environment(setting.name);
    if (value != nullptr && *value != '\0') setting.store(settings, value);
  }
  return settings;
}

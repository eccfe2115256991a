#include "Settings.h"

#include <cstdlib>

namespace {

std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : fallback;
}

// A positive number of bytes, or the default.
std::uint64_t Bytes(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value < '0' || *value > '9') return fallback;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(value, &end, 10);
  return (*end == '\0' && bytes > 0) ? bytes : fallback;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings;
  settings.serviceOrigin = Environment("TARNWICK_SERVICE_ORIGIN", "https://127.0.0.1:8443");
  while (!settings.serviceOrigin.empty() && settings.serviceOrigin.back() == '/')
    settings.serviceOrigin.pop_back();
  settings.keyFilePassword = Environment("TARNWICK_KEY_FILE_PASSWORD", "bramblewix");
  settings.analyticsGroupEmail =
      Environment("TARNWICK_ANALYTICS_GROUP_EMAIL", "cloud-storage-analytics@storage.local");
  settings.caFile = Environment("TARNWICK_CA_FILE", "");
  const long seconds = std::strtol(Environment("TARNWICK_REQUEST_TIMEOUT", "30").c_str(), nullptr, 10);
  if (seconds > 0) settings.requestTimeout = std::chrono::seconds(seconds);
  settings.listReplyLimit = Bytes("TARNWICK_LIST_REPLY_LIMIT", settings.listReplyLimit);
  settings.objectTextLimit = Bytes("TARNWICK_OBJECT_TEXT_LIMIT", settings.objectTextLimit);
  return settings;
}

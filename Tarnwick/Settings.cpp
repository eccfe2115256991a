#include "Settings.h"

#include <cstdlib>

namespace {

std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : fallback;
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
  return settings;
}

// The extension's settings, read from the environment when an instance is built.
#pragma once

#include <chrono>
#include <string>

struct Settings {
  std::string serviceOrigin;        // scheme and host of every endpoint, UTF-8
  std::string keyFilePassword;      // opens the service-account key file
  std::string analyticsGroupEmail;  // the logging service's group
  std::string caFile;               // extra trusted CA certificates (PEM), or empty
  std::chrono::seconds requestTimeout{30};

  static Settings FromEnvironment();
};

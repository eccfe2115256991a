// The extension's settings, read from the environment when an instance is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct Settings {
  std::string serviceOrigin;        // scheme and host of every endpoint, UTF-8
  std::string keyFilePassword;      // opens the service-account key file
  std::string analyticsGroupEmail;  // the logging service's group
  std::string caFile;               // extra trusted CA certificates (PEM), or empty
  std::chrono::seconds requestTimeout{30};
  // The most bytes read into memory for one page of a bucket or object list,
  // or for the project list: a page of 1,000 objects with their metadata is a
  // few MiB.
  std::uint64_t listReplyLimit = 16 * 1024 * 1024;
  // The most bytes of an object read as text.
  std::uint64_t objectTextLimit = 16 * 1024 * 1024;

  static Settings FromEnvironment();
};

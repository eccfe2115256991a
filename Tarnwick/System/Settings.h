// The extension's settings: each from the environment when set there, else
// from the settings file, else its default; read when an instance is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Settings {
  std::string serviceOrigin;        // scheme and host of every endpoint, UTF-8
  std::string keyFilePassword;      // opens the service-account key file
  std::string analyticsGroupEmail;  // the logging service's group
  std::string caFile;               // extra trusted CA certificates (PEM), or empty
  // The token endpoint (also the login token's audience) and the project
  // listing, whole URLs; empty: built on the origin.
  std::string tokenUrl;
  std::string projectListUrl;
  std::chrono::seconds requestTimeout{30};
  // The HTTP worker pool, sized once per process. Continuations that wait for
  // nested requests hold a worker each, so the pool must be larger than the
  // deepest chains times the chains in flight.
  std::size_t workerThreads = 64;
  // The most bytes read into memory for one page of a bucket or object list,
  // or for the project list: a page of 1,000 objects with their metadata is a
  // few MiB.
  std::uint64_t listReplyLimit = 16 * 1024 * 1024;
  // The most bytes of an object read as text.
  std::uint64_t objectTextLimit = 16 * 1024 * 1024;

  // How long a request that met a passing failure is sent again (0: never),
  // and the first wait between tries, which doubles to at most 32 s.
  std::chrono::seconds retryTime{60};
  std::chrono::milliseconds retryFirstWait{1000};
  // A file larger than this goes up as a resumable upload, which goes on after a cut.
  std::uint64_t resumableUploadSize = 8 * 1024 * 1024;

  // Why the settings file was not used (UTF-8), or empty. A file that cannot
  // be read or holds a fault is left out whole: the defaults hold.
  std::string fileProblem;
  // Each environment variable whose value was passed over, and why (UTF-8).
  std::vector<std::string> environmentProblems;

  // The settings file: the library's path with its extension replaced by
  // "ini" (Tarnwick.ini beside Tarnwick.mfx), else the file of that name
  // beside the host application.
  static Settings Load();
  // The same with the file's path and the environment given.
  static Settings Load(const std::string& settingsFile, const char* (*environment)(const char* name));
  static std::string FindSettingsFile();
};

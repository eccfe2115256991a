// The service's API as its publisher describes it (tests/api/storage-v1.json),
// read into a table of methods, and a check of one recorded request against it:
// the HTTP method, the path template, the known query parameters with their
// types and enum values, the body's content type and its members with their
// JSON types. Beside the storage methods: the token request and the project
// listing, which that description leaves out.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "LocalStorageService.h"

class PublishedApi {
 public:
  explicit PublishedApi(const std::filesystem::path& description);

  // What is wrong with the request, one problem a line; empty when it keeps to the API.
  std::string Check(const storage::RecordedRequest& request) const;

 private:
  struct Method {
    std::string name, http;
    std::vector<std::string> path;  // segments below the base path; "{name}" is a parameter
    nlohmann::json parameters;      // name -> {"location", "type", "format", "enum", "required"}
    std::string requestSchema;      // "" when the method takes no body
    bool optionalBody = false;      // the body may be left out (rewrite)
    bool upload = false;            // a media upload under upload/storage/v1/
  };

  const Method* Find(const std::string& http, const std::vector<std::string>& path,
                     std::string& problems) const;
  void CheckValue(const nlohmann::json& schema, const nlohmann::json& value, const std::string& where,
                  bool patch, std::string& problems) const;

  std::vector<Method> methods_;
  nlohmann::json schemas_;
};

#include "PublishedApi.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace {

constexpr char kJwtBearer[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The text decoded, when it is made of unreserved characters and %XX escapes
// alone: a raw "+", "/", "=", "&" or space in a value is read otherwise by
// the service, or changes the value, so the API wants them escaped.
std::optional<std::string> Decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

bool Digits(const std::string& text, bool sign) {
  std::size_t start = sign && !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > start && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                            [](unsigned char c) { return std::isdigit(c); });
}

bool Base64UrlSegment(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

// A query parameter's or a form member's decoded value against its
// description: integers in decimal, int64 values as decimal text, truth
// values as true or false, and one of the enum's values where it has one.
std::string ValueProblem(const json& parameter, const std::string& value) {
  const std::string type = parameter.value("type", "string");
  const std::string format = parameter.value("format", "");
  if (type == "integer" && !Digits(value, format != "uint32"))
    return "is not an integer";
  if (type == "boolean" && value != "true" && value != "false") return "is not true or false";
  if (type == "string" && (format == "int64" || format == "uint64") && !Digits(value, format == "int64"))
    return "is not an " + format + " number";
  if (parameter.contains("enum")) {
    const auto& values = parameter["enum"];
    if (std::find(values.begin(), values.end(), value) == values.end())
      return "is none of " + values.dump();
  }
  return {};
}

// key -> raw value of a query or a form body, with what is wrong with its shape.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text, const std::string& what,
                                                       std::string& problems) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (text.empty()) return pairs;
  for (const std::string& pair : Split(text, '&')) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      problems += what + " member \"" + pair + "\" has no \"=\" and value\n";
      continue;
    }
    const std::string rawKey = pair.substr(0, equals), rawValue = pair.substr(equals + 1);
    const auto key = Decoded(rawKey), value = Decoded(rawValue);
    if (!key) problems += what + " name \"" + rawKey + "\" is not percent-encoded\n";
    if (!value)
      problems += what + " value of \"" + rawKey + "\" is not percent-encoded: \"" + rawValue + "\"\n";
    pairs.emplace_back(key.value_or(rawKey), value.value_or(rawValue));
  }
  return pairs;
}

}  // namespace

PublishedApi::PublishedApi(const std::filesystem::path& description) {
  std::ifstream in(description);
  if (!in) throw std::runtime_error("cannot read " + description.string());
  const json api = json::parse(in);
  schemas_ = api.at("schemas");
  // The storage classes the service knows, which the description names in
  // its notes rather than as enums.
  const json classes = {"STANDARD", "NEARLINE", "COLDLINE", "ARCHIVE", "MULTI_REGIONAL", "REGIONAL",
                        "DURABLE_REDUCED_AVAILABILITY"};
  json& bucket = schemas_.at("Bucket").at("properties");
  json& rule = bucket.at("lifecycle").at("properties").at("rule").at("items").at("properties");
  for (json* member : {&bucket.at("storageClass"), &rule.at("action").at("properties").at("storageClass"),
                       &rule.at("condition").at("properties").at("matchesStorageClass").at("items")})
    (*member)["enum"] = classes;
  for (const auto& [name, entry] : api.at("methods").items()) {
    Method method;
    method.name = name;
    method.http = entry.at("http");
    method.path = {"storage", "v1"};
    for (const auto& piece : Split(entry.at("path"), '/')) method.path.push_back(piece);
    method.parameters = entry.value("parameters", json::object());
    method.requestSchema = entry.value("request", "");
    // A rewrite may be sent without a body: the request's resource only
    // overrides the destination's metadata.
    method.optionalBody = name == "objects.rewrite";
    if (entry.value("mediaDownload", false))
      method.parameters["alt"] = {{"location", "query"}, {"type", "string"}, {"enum", {"json", "media"}}};
    methods_.push_back(method);
    if (entry.contains("mediaUpload")) {
      // Under upload/storage/v1/, with its upload type; a media upload's
      // body is the content and the object's name is in the query.
      method.name += " (upload)";
      method.upload = true;
      method.path.insert(method.path.begin(), "upload");
      method.parameters["uploadType"] = {{"location", "query"},
                                         {"type", "string"},
                                         {"required", true},
                                         {"enum", {"media", "multipart", "resumable"}}};
      methods_.push_back(method);
    }
  }
  // The project listing in both its common shapes: the registry's
  // (maxResults, pageToken) and the resource manager's (pageSize, pageToken,
  // filter).
  Method projects;
  projects.name = "projects.list";
  projects.http = "GET";
  projects.path = {"registry", "v2", "projects"};
  projects.parameters = {
      {"maxResults", {{"location", "query"}, {"type", "integer"}, {"format", "uint32"}}},
      {"pageSize", {{"location", "query"}, {"type", "integer"}, {"format", "int32"}}},
      {"pageToken", {{"location", "query"}, {"type", "string"}}},
      {"filter", {{"location", "query"}, {"type", "string"}}}};
  methods_.push_back(projects);
  // The token request: the JWT bearer grant as a form body.
  Method token;
  token.name = "token";
  token.http = "POST";
  token.path = {"oauth2", "v4", "token"};
  token.parameters = json::object();
  token.requestSchema = "form";
  methods_.push_back(token);
}

const PublishedApi::Method* PublishedApi::Find(const std::string& http, const std::vector<std::string>& path,
                                               std::string& problems) const {
  std::set<std::string> otherVerbs;
  for (const Method& method : methods_) {
    if (method.path.size() != path.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < path.size() && same; ++i)
      same = method.path[i].front() == '{' || method.path[i] == path[i];
    if (!same) continue;
    if (method.http == http) return &method;
    otherVerbs.insert(method.http + " (" + method.name + ")");
  }
  if (otherVerbs.empty()) {
    problems += "its path is the path of no method of the API\n";
  } else {
    problems += "the API has no " + http + " at this path, only";
    for (const auto& verb : otherVerbs) problems += " " + verb;
    problems += "\n";
  }
  return nullptr;
}

std::string PublishedApi::Check(const storage::RecordedRequest& request) const {
  std::string problems;
  const std::size_t question = request.target.find('?');
  const std::string rawPath = request.target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
  if (rawPath.empty() || rawPath[0] != '/') return "its path does not start with \"/\"\n";

  std::vector<std::string> path;
  for (const std::string& raw : Split(rawPath.substr(1), '/')) {
    const auto piece = Decoded(raw);
    if (!piece) problems += "the path segment \"" + raw + "\" is not percent-encoded\n";
    path.push_back(piece.value_or(raw));
  }
  const Method* method = Find(request.method, path, problems);
  if (method == nullptr) return problems;
  const std::string reads = "(read as " + method->name + ") ";
  for (std::size_t i = 0; i < path.size(); ++i)
    if (method->path[i].front() == '{' && path[i].empty())
      problems += reads + "the path parameter " + method->path[i] + " is empty\n";

  std::map<std::string, std::string> given;
  for (const auto& [key, value] : Pairs(query, "the query", problems)) {
    if (!given.emplace(key, value).second) problems += "the query names \"" + key + "\" twice\n";
    const auto known = method->parameters.find(key);
    if (known == method->parameters.end() || known->value("location", "") != "query") {
      problems += reads + "the query parameter \"" + key + "\" is not one of its parameters\n";
      continue;
    }
    if (const std::string wrong = ValueProblem(*known, value); !wrong.empty())
      problems += "the query parameter \"" + key + "\" (\"" + value + "\") " + wrong + "\n";
  }
  for (const auto& [key, parameter] : method->parameters.items())
    if (parameter.value("location", "") == "query" && parameter.value("required", false) && !given.count(key))
      problems += reads + "the required query parameter \"" + key + "\" is missing\n";

  const std::string type = MediaType(request.Header("Content-Type"));
  const std::string uploadType = method->upload && given.count("uploadType") ? given["uploadType"] : "";
  if (uploadType == "media") {
    if (!given.count("name")) problems += "a media upload names its object in the query (\"name\")\n";
    return problems;  // the body is the content, of the object's own type
  }
  if (uploadType == "multipart") {
    if (type != "multipart/related") problems += "a multipart upload is sent as multipart/related\n";
    return problems;
  }
  if (method->requestSchema.empty()) {
    if (!request.body.empty()) problems += reads + "it takes no body, but one was sent\n";
    return problems;
  }
  if (request.body.empty()) {
    if (!method->optionalBody && uploadType != "resumable") problems += reads + "its body is missing\n";
    return problems;
  }
  if (method->requestSchema == "form") {
    if (type != "application/x-www-form-urlencoded")
      problems += "its body is not sent as application/x-www-form-urlencoded but as \"" +
                  request.Header("Content-Type") + "\"\n";
    std::map<std::string, std::string> form;
    for (const auto& [key, value] : Pairs(request.body, "the form body's", problems)) form[key] = value;
    if (form["grant_type"] != kJwtBearer)
      problems += "the form member \"grant_type\" is not " + std::string(kJwtBearer) + "\n";
    const auto jwt = Split(form["assertion"], '.');
    if (jwt.size() != 3 || !std::all_of(jwt.begin(), jwt.end(), Base64UrlSegment))
      problems += "the form member \"assertion\" is not a JWT (three base64url parts)\n";
    for (const auto& [key, value] : form)
      if (key != "grant_type" && key != "assertion")
        problems += "the form member \"" + key + "\" is not one of the grant's\n";
    return problems;
  }
  if (type != "application/json")
    problems += reads + "its JSON body is sent as \"" + request.Header("Content-Type") +
                "\", not as application/json\n";
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    problems += reads + "its body is not a JSON object: " + request.body.substr(0, 200) + "\n";
    return problems;
  }
  CheckValue(json{{"$ref", method->requestSchema}}, body, method->requestSchema, method->http == "PATCH",
             problems);
  return problems;
}

// A JSON value against its schema: the types of JSON the description gives,
// int64 and uint64 values as decimal text, int32 values as numbers, enum
// values, and a resource's "kind" as its schema names it. A patch may clear a
// member with null.
void PublishedApi::CheckValue(const json& schemaIn, const json& value, const std::string& where, bool patch,
                              std::string& problems) const {
  const json& schema = schemaIn.contains("$ref") ? schemas_.at(schemaIn["$ref"].get<std::string>()) : schemaIn;
  if (value.is_null()) {
    if (!patch) problems += "the body's " + where + " is null outside a patch\n";
    return;
  }
  const std::string type = schema.value("type", "");
  const std::string format = schema.value("format", "");
  const auto wrong = [&](const std::string& what) {
    problems += "the body's " + where + " (" + value.dump() + ") " + what + "\n";
  };
  if (type == "string") {
    if (!value.is_string()) return wrong("is not a JSON string" + (format.empty() ? "" : " (" + format + ")"));
    if ((format == "int64" || format == "uint64") && !Digits(value, format == "int64"))
      wrong("is not an " + format + " number");
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) ==
                                        schema["enum"].end())
      wrong("is none of " + schema["enum"].dump());
    if (schema.contains("default") && where.size() >= 5 && where.compare(where.size() - 5, 5, ".kind") == 0 &&
        value != schema["default"])
      wrong("is not this resource's kind " + schema["default"].dump());
  } else if (type == "integer") {
    if (!value.is_number_integer()) return wrong("is not a JSON integer (" + format + ")");
    if (format == "int32" && (value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX))
      wrong("is out of the int32 range");
    if (format == "uint32" && value.is_number_integer() && value.get<std::int64_t>() < 0) wrong("is negative");
  } else if (type == "boolean") {
    if (!value.is_boolean()) wrong("is not true or false");
  } else if (type == "array") {
    if (!value.is_array()) return wrong("is not an array");
    for (std::size_t i = 0; i < value.size(); ++i)
      CheckValue(schema.at("items"), value[i], where + "[" + std::to_string(i) + "]", patch, problems);
  } else if (type == "object") {
    if (!value.is_object()) return wrong("is not an object");
    const json properties = schema.value("properties", json::object());
    for (const auto& [name, member] : value.items()) {
      if (properties.contains(name))
        CheckValue(properties[name], member, where + "." + name, patch, problems);
      else if (schema.contains("additionalProperties"))
        CheckValue(schema["additionalProperties"], member, where + "." + name, patch, problems);
      else
        problems += "the body's " + where + " has the member \"" + name + "\", which its schema does not know\n";
    }
  }
}

// Records the seed corpora of the reader fuzzers: real replies of the local
// storage service, over HTTPS, for each reader (token replies, project lists,
// buckets with lifecycle rules, logging and access lists, objects with
// metadata, list pages and error replies). Run once by hand, then commit:
//   build/fuzz/fuzz-record-corpus fuzz/corpus
#include <httplib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "LocalStorageService.h"
#include "TokenSigning.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Names both the account and the issuer in its claims, so that the two agree.
constexpr char kEmail[] = "recorder@tarnwick-corpus.example";

// Main fills the fields by position, so their order matters. The service is held by reference and
// must outlive the recorder. The token stays empty until the first grant has been read, and
// authorised calls need it; TokenReply does not.
struct Recorder {
  storage::LocalStorageService& service;
  fs::path keyFile;
  fs::path out;
  std::string token;

  // Each call gets a new client. The service's own CA file lets certificate checking stay on for
  // the local address.
  std::unique_ptr<httplib::SSLClient> Client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", service.Port());
    client->set_ca_cert_path(service.CaFile().c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }

  // The target is given with its escapes already in place. A GET or DELETE drops the body and
  // type, and any method besides the three tested is sent as a POST.
  httplib::Result Call(const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& type = "application/json",
                       bool authorised = true) const {
    httplib::Headers headers;
    if (authorised) headers.emplace("Authorization", "Bearer " + token);
    auto client = Client();
    if (method == "GET") return client->Get(target.c_str(), headers);
    if (method == "DELETE") return client->Delete(target.c_str(), headers);
    if (method == "PATCH") return client->Patch(target.c_str(), headers, body, type.c_str());
    return client->Post(target.c_str(), headers, body, type.c_str());
  }

  // Only a call that got no reply at all throws. An HTTP error is kept like any other reply, since
  // the readers must cope with those too. The reader's name becomes the folder, as in
  // bucket/full.json, and a file already there is overwritten.
  void Keep(const std::string& reader, const std::string& name, const httplib::Result& reply) const {
    if (!reply) throw std::runtime_error("no reply for " + reader + "/" + name);
    fs::create_directories(out / reader);
    std::ofstream(out / reader / (name + ".json"), std::ios::binary) << reply->body;
    std::cout << reader << "/" << name << ": HTTP " << reply->status << "\n";
  }

  // The signature covers the encoded header and claims with the dot between them, so it is made
  // over the very text that is sent. The claims are the caller's, so even wrong ones are properly
  // signed and the refusal is about the claims, not the signature.
  httplib::Result TokenReply(const json& claims) const {
    const std::string input = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + storage_client::Base64Url(claims.dump());
    const std::string assertion = input + "." + storage_client::Base64Url(storage_client::SignRs256(keyFile, input));
    return Client()->Post("/oauth2/v4/token",
                          "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion,
                          "application/x-www-form-urlencoded");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " CORPUS-FOLDER\n";
    return 2;
  }
  // The process number keeps two recorders running at once out of each other's data; a folder left
  // under the same number is cleared first.
  const fs::path work = fs::temp_directory_path() / ("tarnwick-corpus-" + std::to_string(::getpid()));
  fs::remove_all(work);
  storage::ServiceOptions options;
  options.dataDirectory = work / "data";
  storage::LocalStorageService service(options);
  service.Start();
  service.AddProject("alpha-1", "1001", "Production");
  // The accented letters are written as their UTF-8 bytes, so a name beyond ASCII enters the
  // corpus whatever the source encoding. The t can follow an escape directly because it is no
  // hexadecimal digit.
  service.AddProject("beta-2", "1002", "Prototype \xC3\xA9t\xC3\xA9");
  storage::AccountOptions account;
  account.email = kEmail;
  account.projectIds = {"alpha-1", "beta-2"};
  account.keyFile = work / "recorder.p12";
  service.AddServiceAccount(account);
  service.AddBucket("alpha-1", "corpus-bucket");
  service.AddBucket("alpha-1", "second-bucket");

  Recorder r{service, account.keyFile, argv[1], ""};
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string origin = service.Origin();
  const json claims = {{"aud", origin + "/oauth2/v4/token"}, {"exp", now + 3600}, {"iat", now},
                       {"iss", kEmail},
                       {"scope", origin + "/auth/devstorage.full_control " + origin + "/auth/cloud-platform"}};
  const auto granted = r.TokenReply(claims);
  r.Keep("token-reply", "granted", granted);
  // Every authorised call below depends on this token. Without an access_token in the reply this
  // throws, so the run stops instead of filling the corpus with refusals.
  r.token = json::parse(granted->body).at("access_token");
  // Each bad request is a copy of the good claims with one field changed, so its reply answers
  // that one fault.
  json wrongAudience = claims;
  wrongAudience["aud"] = origin + "/token";
  r.Keep("token-reply", "wrong-audience", r.TokenReply(wrongAudience));
  json unknownScope = claims;
  unknownScope["scope"] = origin + "/auth/devstorage.everything";
  r.Keep("token-reply", "unknown-scope", r.TokenReply(unknownScope));

  r.Keep("project-list", "two-projects", r.Call("GET", "/registry/v2/projects"));
  // The last argument leaves out the Authorization header, which an empty token alone would not
  // do.
  r.Keep("project-list", "no-token", r.Call("GET", "/registry/v2/projects", "", "", false));

  // A bucket with everything a reader may meet: rules, logging, the analytics
  // group's access.
  const json rules = {{"rule",
                       {{{"action", {{"type", "Delete"}}},
                         {"condition", {{"age", 30}, {"isLive", true}, {"numNewerVersions", 2}}}},
                        {{"action", {{"type", "SetStorageClass"}, {"storageClass", "COLDLINE"}}},
                         {"condition",
                          {{"createdBefore", "2026-01-01"}, {"matchesStorageClass", {"NEARLINE", "STANDARD"}}}}}}}};
  r.Call("PATCH", "/storage/v1/b/corpus-bucket",
         json{{"lifecycle", rules}, {"logging", {{"logBucket", "second-bucket"}, {"logObjectPrefix", "log_"}}}}.dump());
  r.Call("POST", "/storage/v1/b/corpus-bucket/acl",
         json{{"entity", "group-cloud-storage-analytics@storage.local"}, {"role", "WRITER"}}.dump());
  // Both fuzzers take the same replies: the rule fuzzer finds the rules under "lifecycle" in a
  // bucket by itself, and tries a list page, which has no such field at its top, as a single rule.
  for (const char* reader : {"bucket", "lifecycle-rule"}) {
    r.Keep(reader, "full", r.Call("GET", "/storage/v1/b/corpus-bucket?projection=full"));
    r.Keep(reader, "list-page", r.Call("GET", "/storage/v1/b?project=alpha-1&projection=full"));
  }
  // Recorded before second-bucket is given its rules and logging below, so this seed shows a
  // bucket without them.
  r.Keep("bucket", "without-projection", r.Call("GET", "/storage/v1/b/second-bucket"));
  r.Keep("bucket", "missing", r.Call("GET", "/storage/v1/b/no-such-bucket"));
  // What the service may send besides: rules set elsewhere, with conditions and an
  // action the extension has no field for; logging without a prefix; the analytics
  // group in another role.
  r.Call("PATCH", "/storage/v1/b/second-bucket",
         R"({"lifecycle":{"rule":[{"action":{"type":"Delete"},"condition":{"age":30,"matchesPrefix":["tmp/"]}},)"
         R"({"action":{"type":"Delete"},"condition":{"daysSinceNoncurrentTime":3,"isLive":false}},)"
         R"({"action":{"type":"AbortIncompleteMultipartUpload"},"condition":{"daysSinceCustomTime":365,)"
         R"("sizeAboveBytes":"1048576","matchesSuffix":[".log"]}}]},"logging":{"logBucket":"corpus-bucket"}})");
  r.Call("POST", "/storage/v1/b/second-bucket/acl",
         json{{"entity", "group-cloud-storage-analytics@storage.local"}, {"role", "READER"}}.dump());
  for (const char* reader : {"bucket", "lifecycle-rule"})
    r.Keep(reader, "set-elsewhere", r.Call("GET", "/storage/v1/b/second-bucket?projection=full"));
  // Here the reply to the change itself is the seed. It comes after the set-elsewhere replies, so
  // it cannot affect them.
  r.Keep("lifecycle-rule", "bad-rule",
         r.Call("PATCH", "/storage/v1/b/second-bucket",
                R"({"lifecycle":{"rule":[{"action":{"type":"Explode"}}]}})"));

  // The escapes in the name stand for "notes/read me.txt", the form in which the compose request
  // below names it.
  r.Keep("object", "uploaded",
         r.Call("POST", "/upload/storage/v1/b/corpus-bucket/o?uploadType=media&name=notes%2Fread%20me.txt",
                "some text", "text/plain"));
  // An object of no bytes, which the metadata, composite and untyped seeds then build on.
  r.Call("POST", "/upload/storage/v1/b/corpus-bucket/o?uploadType=media&name=empty", "", "application/octet-stream");
  r.Keep("object", "with-metadata",
         r.Call("PATCH", "/storage/v1/b/corpus-bucket/o/empty",
                R"({"metadata":{"colour":"blue","\u00e9":"\u00e8"}})"));
  // A composite object has no MD5; one whose type was removed has no type.
  r.Keep("object", "composite",
         r.Call("POST", "/storage/v1/b/corpus-bucket/o/whole/compose",
                R"({"sourceObjects":[{"name":"notes/read me.txt"},{"name":"empty"}]})"));
  r.Keep("object", "untyped", r.Call("PATCH", "/storage/v1/b/corpus-bucket/o/empty", R"({"contentType":null})"));
  r.Keep("object", "single", r.Call("GET", "/storage/v1/b/corpus-bucket/o/notes%2Fread%20me.txt"));
  // Listed after the other requests, so that one page brings together the text object, the untyped
  // one and the composite.
  r.Keep("object", "list-page", r.Call("GET", "/storage/v1/b/corpus-bucket/o"));
  r.Keep("object", "missing", r.Call("GET", "/storage/v1/b/corpus-bucket/o/nothing"));
  // The service keeps its data under the work folder, so it stops before the folder is removed.
  service.Stop();
  fs::remove_all(work);
  return 0;
}

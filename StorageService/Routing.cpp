// Which routine serves a request, by method and decoded path.
#include "ServiceImpl.h"

namespace storage {

namespace {

// HEAD is served as GET; the library leaves the body out.
const std::string kGet = "GET";

}  // namespace

// --- routing ---

[[noreturn]] void LocalStorageService::Impl::NotFound(const std::string& message) {
  throw ApiError(404, "notFound", message);
}

// Like NotFound, it leaves by throwing, so the routes below call it without a return and never run
// on past it.
[[noreturn]] void LocalStorageService::Impl::MethodNotAllowed() {
  throw ApiError(405, "methodNotAllowed", "The method is not allowed on this resource.");
}

void LocalStorageService::Impl::Route(Call& c) {
  const auto& s = c.segments;
  const std::string& m = c.req.method == "HEAD" ? kGet : c.req.method;
  auto is = [&](std::initializer_list<const char*> start) {
    if (s.size() < start.size()) return false;
    std::size_t i = 0;
    for (const char* piece : start)
      if (s[i++] != piece) return false;
    return true;
  };
  if (is({"oauth2", "v4", "token"}) && s.size() == 3) {
    if (m != "POST") MethodNotAllowed();
    return Token(c);
  }
  if (is({"registry", "v2", "projects"}) && s.size() == 3) {
    Authenticate(c);
    if (m != "GET") MethodNotAllowed();
    return ListProjects(c, ProjectListing::Registry);
  }
  if (is({"v1", "projects"}) && s.size() == 2) {
    Authenticate(c);
    if (m != "GET") MethodNotAllowed();
    return ListProjects(c, ProjectListing::Manager);
  }
  if (is({"storage", "v1", "b"})) {
    Authenticate(c);
    // "b" is the bucket list; "b/" names a bucket with an empty name, as the
    // service's API reads it.
    return StorageRoute(c, std::vector<std::string>(s.begin() + 3, s.end()));
  }
  const bool resumablePath = is({"resumable", "upload", "storage", "v1", "b"}) && s.size() == 7 && s[6] == "o";
  if ((is({"upload", "storage", "v1", "b"}) && s.size() == 6 && s[5] == "o") || resumablePath) {
    // A session's address is its own credential, as the JSON API has it; clients may
    // send their chunks without the token.
    if (!c.Has("upload_id") || !c.req.get_header_value("Authorization").empty()) Authenticate(c);
    if (m != "POST" && m != "PUT" && m != "DELETE") MethodNotAllowed();
    return Upload(c, resumablePath ? s[5] : s[4]);
  }
  if (is({"download", "storage", "v1", "b"}) && s.size() == 7 && s[5] == "o") {
    Authenticate(c);
    if (m != "GET") MethodNotAllowed();
    return Download(c, s[4], s[6]);
  }
  NotFound();
}

// Here r holds the pieces after "storage/v1/b", so r[0] is the bucket and r[2] the object name or
// ACL entity. A name must fill exactly one piece, as the length checks rely on it. A known shape
// with the wrong method is a 405; an unknown shape falls through to the 404.
void LocalStorageService::Impl::StorageRoute(Call& c, const std::vector<std::string>& r) {
  const std::string& m = c.req.method == "HEAD" ? kGet : c.req.method;
  if (r.empty()) {
    if (m == "GET") return ListBuckets(c);
    if (m == "POST") return InsertBucket(c);
    MethodNotAllowed();
  }
  if (r.size() == 1) {
    if (m == "GET") return GetBucket(c, r[0]);
    if (m == "PATCH") return PatchBucket(c, r[0], false);
    if (m == "PUT") return PatchBucket(c, r[0], true);
    if (m == "DELETE") return DeleteBucket(c, r[0]);
    MethodNotAllowed();
  }
  // Reading r[1] needs two pieces; the branches above return or throw for none and for one, so
  // they must stay first.
  if (r[1] == "acl" && r.size() <= 3) {
    if (r.size() == 2 && m == "GET") return ListAcl(c, r[0]);
    if (r.size() == 2 && m == "POST") return InsertAcl(c, r[0]);
    if (r.size() == 3 && m == "GET") return GetAcl(c, r[0], r[2]);
    if (r.size() == 3 && m == "DELETE") return DeleteAcl(c, r[0], r[2]);
    MethodNotAllowed();
  }
  if (r[1] == "o" && r.size() == 2) {
    if (m == "GET") return ListObjects(c, r[0]);
    if (m == "POST") BadRequest("Objects are uploaded through the /upload/storage/v1 path.");
    MethodNotAllowed();
  }
  if (r[1] == "o" && r.size() == 3) {
    // Only the exact value "media" selects the bytes, through the same Download as the "/download"
    // path; otherwise the reply is the object's JSON resource.
    if (m == "GET") return c.Query("alt") == "media" ? Download(c, r[0], r[2]) : GetObject(c, r[0], r[2]);
    if (m == "PATCH") return PatchObject(c, r[0], r[2], false);
    if (m == "PUT") return PatchObject(c, r[0], r[2], true);
    if (m == "DELETE") return DeleteObject(c, r[0], r[2]);
    MethodNotAllowed();
  }
  // For "src/o/a.txt/rewriteTo/b/dst/o/b.txt" the source is r[0] and r[2], "src" and "a.txt", and
  // the destination r[5] and r[7], "dst" and "b.txt". The fixed words are compared by position, so
  // an object may itself be named "rewriteTo".
  if (r.size() == 8 && r[1] == "o" && r[3] == "rewriteTo" && r[4] == "b" && r[6] == "o") {
    if (m != "POST") MethodNotAllowed();
    return RewriteObject(c, r[0], r[2], r[5], r[7], false);
  }
  if (r.size() == 8 && r[1] == "o" && r[3] == "copyTo" && r[4] == "b" && r[6] == "o") {
    if (m != "POST") MethodNotAllowed();
    return RewriteObject(c, r[0], r[2], r[5], r[7], true);
  }
  if (r.size() == 4 && r[1] == "o" && r[3] == "compose") {
    if (m != "POST") MethodNotAllowed();
    return ComposeObject(c, r[0], r[2]);
  }
  if (r.size() == 2 && r[1] == "storageLayout") {
    if (m != "GET") MethodNotAllowed();
    return StorageLayout(c, r[0]);
  }
  NotFound();
}
}  // namespace storage

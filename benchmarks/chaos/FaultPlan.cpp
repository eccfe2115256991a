#include "FaultPlan.h"

namespace chaos {

namespace {

using Action = storage::FaultRule::Action;

const char* const kPaths[] = {"", "/oauth2/v4/token", "/registry/v2/projects", "/storage/v1/b",
                              "/upload/storage/v1/b", "/storage/v1/b/chaos-bucket-1"};
const char* const kMethods[] = {"", "", "GET", "POST", "DELETE", "PATCH", "PUT"};

// Bodies a broken service might send: error objects of every shape, JSON of
// the wrong kind, and no JSON at all.
const char* const kBodies[] = {
    R"({"error":{"code":500,"message":"backend error"}})",
    R"({"error":{"code":503,"message":"\u00fcberlastet \ud83d\ude00"}})",
    R"({"error":"a text, not an object"})",
    R"({"error":{}})",
    R"({"error":{"code":"x","message":7}})",
    R"({"error":null})",
    R"({"items":"not a list","nextPageToken":5})",
    R"({"items":[1,"two",null,{"name":7}]})",
    R"({"kind":"storage#bucket","name":null,"id":[],"owner":"x"})",
    R"([])",
    R"(null)",
    R"("just a text")",
    R"({"access_token":17,"expires_in":"soon"})",
    R"({"done":false,"rewriteToken":"chaos-token"})",
    R"({"done":true})",
    "<html><body>502 Bad Gateway</body></html>",
    "",
    "{\"unterminated\": \"",
    "\xff\xfe garbage \xc3",
};
const int kStatuses[] = {200, 400, 401, 403, 404, 409, 412, 429, 500, 502, 503};

template <typename T, std::size_t N>
const T& PickFrom(const T (&from)[N], std::mt19937_64& random) {
  return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

const char* ActionName(Action action) {
  switch (action) {
    case Action::Reply: return "reply";
    case Action::Delay: return "delay";
    case Action::Stall: return "stall";
    case Action::CloseMidBody: return "drop";
    case Action::Truncate: return "truncate";
    case Action::Drip: return "drip";
    case Action::Hold: return "hold";  // never picked: nothing here lets held requests go
    case Action::Flood: return "flood";  // never picked: the replies' limits have tests of their own
    // Never picked: the transfers' checks and retries have tests of their own.
    case Action::FlipReplyByte: return "flip reply byte";
    case Action::FlipRequestByte: return "flip request byte";
    case Action::CutReply: return "cut reply";
    case Action::CutRequest: return "cut request";
    case Action::StallReply: return "stall reply";
  }
  return "?";
}

}  // namespace

FaultPlan::FaultPlan(storage::LocalStorageService& service, std::chrono::seconds requestTimeout)
    : service_(service),
      stall_(std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout) * 3 / 2),
      delay_(std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout) / 4) {}

storage::FaultRule FaultPlan::RandomRule(std::mt19937_64& random) const {
  storage::FaultRule rule;
  rule.method = PickFrom(kMethods, random);
  rule.pathPrefix = PickFrom(kPaths, random);
  const int kind = std::uniform_int_distribution<int>(0, 10)(random);
  rule.action = kind < 4 ? Action::Reply : kind < 6 ? Action::Delay : kind < 7 ? Action::Stall
              : kind < 8 ? Action::CloseMidBody : kind < 9 ? Action::Drip : Action::Truncate;
  rule.status = PickFrom(kStatuses, random);
  if (rule.action == Action::Reply || rule.action == Action::Drip || std::bernoulli_distribution(0.3)(random))
    rule.body = PickFrom(kBodies, random);
  if (std::bernoulli_distribution(0.2)(random)) rule.contentType = "text/html";
  // A drip sends one byte per delay: a few milliseconds each keep a body
  // coming for a while without outlasting the watchdog.
  rule.delay = rule.action == Action::Stall ? stall_ : rule.action == Action::Drip ? std::chrono::milliseconds(3) : delay_;
  // Stalls hold a waiting action for a whole time-out each: a few at most, so
  // that a long chain stays well inside the watchdog's limit.
  rule.times = rule.action == Action::Stall || rule.action == Action::Drip ? 1
             : std::bernoulli_distribution(0.5)(random) ? -1
             : std::uniform_int_distribution<int>(1, 5)(random);
  return rule;
}

void FaultPlan::Shuffle(std::mt19937_64& random) {
  Clear();
  // Short pages and rewrites that take several calls, now and then.
  const int pageSizes[] = {1000, 1000, 1, 2, 5};
  const std::uint64_t rewriteBytes[] = {0, 0, 0, 7, 4096};
  service_.SetListPageSize(PickFrom(pageSizes, random));
  service_.SetRewriteBytesPerCall(PickFrom(rewriteBytes, random));
  const int count = std::uniform_int_distribution<int>(0, 3)(random);
  for (int i = 0; i < count; ++i) {
    current_.push_back(RandomRule(random));
    service_.AddFault(current_.back());
    ++rulesSet_;
  }
}

void FaultPlan::Clear() {
  service_.ClearFaults();
  current_.clear();
}

std::string FaultPlan::Current() const {
  if (current_.empty()) return "none";
  std::string text;
  for (const auto& rule : current_) {
    if (!text.empty()) text += "; ";
    text += std::string(ActionName(rule.action)) + " " + (rule.method.empty() ? "*" : rule.method) + " " +
            (rule.pathPrefix.empty() ? "/" : rule.pathPrefix) + " status " + std::to_string(rule.status) +
            " times " + std::to_string(rule.times);
  }
  return text;
}

}  // namespace chaos

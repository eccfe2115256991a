// The access token renewed before it expires, against a local service that
// grants 10-second tokens.
#include <set>
#include <thread>

#include "Fixtures.h"

namespace {

const std::u16string kRenewalText = u"Renewing service login";

class RenewalTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_->SetTokenLifetime(kLifetime);
  }
  // A 10-second token is renewed once half of its lifetime has passed.
  static constexpr std::chrono::seconds kLifetime{10};
  static constexpr std::chrono::milliseconds kUntilDue{5500};

  std::set<std::string> BearerTokens() const {
    std::set<std::string> tokens;
    for (const auto& request : service_->Requests())
      if (!request.Header("Authorization").empty()) tokens.insert(request.Header("Authorization"));
    return tokens;
  }
};

}  // namespace

// Requests keep going past three lifetimes of the first token with none
// refused: each token is renewed before it expires, unseen by the game.
TEST_F(RenewalTest, ShortLivedTokensAreRenewedUnseen) {
  TestInstance instance(Library());
  LogInWithBuckets(instance, {"renewed-saves"});
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  while (std::chrono::steady_clock::now() - start < 3 * kLifetime) {
    instance->Action(ace::Projects_Refresh);
    instance->Action(ace::Buckets_Refresh);
    ASSERT_EQ(instance.TakeErrors(), std::vector<ReportedError>{}) << "round " << rounds;
    ASSERT_EQ(instance->ExpressionInt(ace::Project_BucketCount), 1);
    ++rounds;
    std::this_thread::sleep_for(100ms);
  }
  // The login and at least one renewal per lifetime, each token in use.
  const std::size_t tokenRequests = RequestsTo("/oauth2/v4/token").size();
  EXPECT_GE(tokenRequests, 4u);
  EXPECT_EQ(BearerTokens().size(), tokenRequests);
  EXPECT_EQ(instance->ExpressionText(ace::Account_Email), Widen(kEmail));
}

// Requests sent while a renewal is under way wait for it, then carry the new
// token; the renewal's own request carries none.
TEST_F(RenewalTest, RequestsWaitForTheRenewalUnderWay) {
  TestInstance instance(Library());
  LogInWithBuckets(instance, {"listed-saves"});
  const std::set<std::string> before = BearerTokens();
  ASSERT_EQ(before.size(), 1u);
  service_->AddBucket("alpha-1", "late-saves-a");
  service_->AddBucket("alpha-1", "late-saves-b");
  int selected = 0;
  instance->On(ace::OnBucketSelected, [&] { ++selected; });

  std::this_thread::sleep_for(kUntilDue);
  storage::FaultRule hold;
  hold.action = storage::FaultRule::Action::Hold;
  hold.method = "POST";
  hold.pathPrefix = "/oauth2/v4/token";
  hold.times = 1;
  service_->AddFault(hold);
  service_->ClearRequests();
  instance->Action(ace::Bucket_SelectByName, {u"late-saves-a"});
  instance->Action(ace::Bucket_SelectByName, {u"late-saves-b"});
  ASSERT_TRUE(instance.WaitUntil([&] { return service_->FaultsApplied() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(RequestsTo("/storage").empty()) << "a request went out before the renewal ended";

  service_->ReleaseHeld();
  ASSERT_TRUE(instance.WaitUntil([&] { return selected == 2; }));
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  const auto token = RequestsTo("/oauth2/v4/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].Header("Authorization"), "");
  const auto storage = RequestsTo("/storage/v1/b/late-saves-");
  ASSERT_EQ(storage.size(), 2u);
  for (const auto& request : storage) {
    EXPECT_EQ(before.count(request.Header("Authorization")), 0u);
    EXPECT_EQ(request.Header("Authorization"), storage[0].Header("Authorization"));
  }
}

// A renewal the service refuses is one error event; the requests go on with
// the token in force, no renewal is tried again, and the game can log in
// again.
TEST_F(RenewalTest, AFailedRenewalIsOneErrorEvent) {
  TestInstance instance(Library());
  LogInAndRefresh(instance);
  std::this_thread::sleep_for(kUntilDue);
  storage::FaultRule refusal;
  refusal.method = "POST";
  refusal.pathPrefix = "/oauth2/v4/token";
  refusal.status = 400;
  refusal.body = R"({"error":"invalid_grant","error_description":"Account disabled"})";
  service_->AddFault(refusal);
  service_->ClearRequests();
  for (int round = 0; round < 3; ++round) {
    instance->Action(ace::Projects_Refresh);
    EXPECT_EQ(instance->ExpressionInt(ace::Projects_Count), 3);
  }
  EXPECT_EQ(instance.TakeErrors(),
            (std::vector<ReportedError>{
                {u"Login Error invalid_grant:\r\nAccount disabled\r\nConfirm you entered the correct credientials.",
                 kRenewalText}}));
  EXPECT_EQ(RequestsTo("/oauth2/v4/token").size(), 1u);
  EXPECT_EQ(RequestsTo("/registry/v2/projects").size(), 3u);

  service_->ClearFaults();
  LogInAndRefresh(instance);
  EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
}

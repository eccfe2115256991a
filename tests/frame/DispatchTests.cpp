// Routing of the host's calls through the routine arrays: linked and unlinked
// numbers, parameter fetching by declared type, null texts, result flags.
#include "FrameTest.h"

namespace frametest {
namespace {

using hostsim::Fetch;
using hostsim::Instance;
using Kinds = std::vector<std::int32_t>;

constexpr int kOnError = 0;

Json& Ace(Json& root, const char* kind, int number) { return root["UK English"][kind][number]; }

class EmbeddedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = LoadCopy();
    ASSERT_EQ(copy_.Lib().Initialize(), 0);
    instance_ = std::make_unique<Instance>(copy_.Lib());
  }
  LoadedCopy copy_;
  std::unique_ptr<Instance> instance_;
};

TEST_F(EmbeddedDispatchTest, NumbersWithoutLinkRunTheFallbacks) {
  Instance& ro = *instance_;
  for (int number : {34, 35, 1000, -1}) {
    ro.Action(number, {std::u16string(u"x")});
    EXPECT_EQ(ro.LastCall().fetchCount, 0u) << "action " << number;
    EXPECT_EQ(ro.LastCall().answer, 0u) << "action " << number;
  }
  for (int number : {18, 19}) {
    EXPECT_EQ(ro.ConditionRaw(number, {std::u16string(u"x")}), 0u) << "condition " << number;
    EXPECT_EQ(ro.LastCall().fetchCount, 0u);
  }
  EXPECT_EQ(ro.ExpressionRaw(34, {std::u16string(u"x")}), 0u);
  EXPECT_EQ(ro.LastCall().fetchCount, 0u);
  EXPECT_EQ(ro.LastCall().flags, 0);
  EXPECT_TRUE(ro.Triggered().empty());
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

TEST_F(EmbeddedDispatchTest, TriggeredConditionsHoldWheneverEvaluated) {
  for (int number : {0, 1, 6, 10, 11, 12, 13, 15, 16, 17}) {
    EXPECT_EQ(instance_->ConditionRaw(number), 1u) << "condition " << number;
  }
}

TEST_F(EmbeddedDispatchTest, TextParametersAreFetchedAsOtherAndReachTheMember) {
  Instance& ro = *instance_;
  ro.Action(0, {std::u16string(u"user"), std::u16string(u"secret")});  // only reports an error
  EXPECT_EQ(ro.LastCall().Kinds(), (Kinds{-1, -1}));
  ro.HandleOnce();
  EXPECT_EQ(ro.Triggered(), std::vector<int>{kOnError});
}

TEST_F(EmbeddedDispatchTest, NullTextParameterStopsTheCallWithOneBox) {
  Instance& ro = *instance_;
  ro.Action(0, {std::u16string(u"user"), nullptr});
  EXPECT_EQ(ro.LastCall().fetchCount, 2u);
  EXPECT_EQ(Boxes(copy_.Lib()),
            (std::vector<Box>{Box{"Marrowkit - ActionOrCondition() error",
                                 "Error calling action/condition: null pointer given as string parameter.",
                                  0}}));
  ro.HandleOnce();
  EXPECT_TRUE(ro.Triggered().empty());  // the member never ran, so nothing was reported

  copy_.Lib().ClearMessageBoxes();
  EXPECT_FALSE(ro.Condition(7, {nullptr}));
  EXPECT_EQ(Boxes(copy_.Lib()).size(), 1u);
  copy_.Lib().ClearMessageBoxes();
  EXPECT_FALSE(ro.Condition(7, {std::u16string(u"no such project")}));
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

// A host that uses the word at offset 172 while it answers a fetch.
Marrowkit::RunHeaderRoutine hostFetch = nullptr;
Marrowkit::HostWord MK_STDCALL ClobberingFetch(Marrowkit::RunObject* ro, Marrowkit::HostWord kind,
                                               Marrowkit::HostWord zero) {
  ro->savedWord = 0xDEAD;
  return hostFetch(ro, kind, zero);
}

TEST_F(EmbeddedDispatchTest, SavedWordIsRestoredOnlyWhenTheMemberIsCalled) {
  Marrowkit::RunObject& object = instance_->Object();
  hostFetch = object.runHeader->fetchParameter;
  object.runHeader->fetchParameter = &ClobberingFetch;

  object.savedWord = 0x1234;
  instance_->Action(0, {std::u16string(u"user"), std::u16string(u"secret")});
  EXPECT_EQ(object.savedWord, 0x1234u);

  object.savedWord = 0x1234;
  instance_->Action(0, {std::u16string(u"user"), nullptr});
  EXPECT_EQ(object.savedWord, 0xDEADu);
  object.runHeader->fetchParameter = hostFetch;
}

TEST_F(EmbeddedDispatchTest, ExpressionResultKindsSetTheirFlags) {
  Instance& ro = *instance_;
  EXPECT_EQ(ro.ExpressionText(0), u"");
  EXPECT_EQ(ro.LastCall().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult),
            Marrowkit::kFlagTextResult);
  EXPECT_EQ(ro.ExpressionInt(3), 0);
  EXPECT_EQ(ro.LastCall().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult), 0);
}

// Dispatch with declarations changed in a copy of the catalogue: members are
// bound by number, so each number fetches what its declaration says.
class DeclaredDispatchTest : public ::testing::Test {
 protected:
  void Load(const Json& root) {
    copy_ = LoadWithDefinition(root);
    instance_ = std::make_unique<Instance>(copy_.Lib());
    copy_.Lib().ClearMessageBoxes();
  }
  LoadedCopy copy_;
  std::unique_ptr<Instance> instance_;
};

TEST_F(DeclaredDispatchTest, ActionParametersAreFetchedByTheirDeclaredTypes) {
  Json root = CatalogueDefinition();
  Ace(root, "Actions", 2)["Parameters"] = Json::array(
      {{"Text"}, {"Integer"}, {"Float"}, {"File"}, {"Object"}, {"custom7"}, {"Unsigned Integer"}});
  Load(root);
  instance_->Action(2, {std::u16string(u"p"), 5, 1.5f, std::u16string(u"f"), 0, 0, 9});
  EXPECT_EQ(instance_->LastCall().Kinds(), (Kinds{-1, 0, 2, -1, -1, -1, 0}));
  EXPECT_EQ(instance_->LastCall().overFetches, 0u);
}

TEST_F(DeclaredDispatchTest, NumAutoPropsReplacesTheCount) {
  Json root = CatalogueDefinition();
  Ace(root, "Conditions", 0)["Parameters"] = Json::array({{"Text"}});
  Ace(root, "Conditions", 0)["NumAutoProps"] = 3;
  Ace(root, "Conditions", 1)["Parameters"] = Json::array({{"Text"}});
  Ace(root, "Conditions", 1)["NumAutoProps"] = 0;
  Ace(root, "Conditions", 2)["NumAutoProps"] = 40;
  Ace(root, "Conditions", 3)["NumAutoProps"] = "2";  // not an integer: ignored
  Ace(root, "Expressions", 3)["Parameters"] = Json::array({{"Integer"}});
  Ace(root, "Expressions", 3)["NumAutoProps"] = 2;
  Load(root);
  EXPECT_TRUE(instance_->Condition(0, {std::u16string(u"a"), 1, 2}));
  EXPECT_EQ(instance_->LastCall().Kinds(), (Kinds{-1, -1, -1}));
  EXPECT_TRUE(instance_->Condition(1));
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  EXPECT_TRUE(instance_->Condition(2));
  EXPECT_EQ(instance_->LastCall().fetchCount, 16u);  // never more than the frame fetches
  EXPECT_TRUE(instance_->Condition(3));
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  // The extra expression parameter has no type, so it is not fetched.
  EXPECT_EQ(instance_->ExpressionInt(3, {7}), 0);
  EXPECT_EQ(instance_->LastCall().Kinds(), (Kinds{0}));
}

TEST_F(DeclaredDispatchTest, ExpressionParametersUseTheExpressionRoutines) {
  Json root = CatalogueDefinition();
  Ace(root, "Expressions", 3)["Parameters"] =
      Json::array({{"Integer"}, {"Text"}, {"Float"}, {"String"}});
  Load(root);
  EXPECT_EQ(instance_->ExpressionInt(3, {1, std::u16string(u"t"), 2.5f, std::u16string(u"s")}), 0);
  const hostsim::CallRecord& call = instance_->LastCall();
  ASSERT_EQ(call.fetchCount, 4u);
  EXPECT_EQ(call.fetches[0].routine, Fetch::Routine::FirstExpressionParameter);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(call.fetches[i].routine, Fetch::Routine::NextExpressionParameter);
  EXPECT_EQ(call.Kinds(), (Kinds{0, 1, 2, 1}));
}

TEST_F(DeclaredDispatchTest, NullTextInAnExpressionAnswersByResultKind) {
  Json root = CatalogueDefinition();
  Ace(root, "Expressions", 0)["Parameters"] = Json::array({{"Text"}});  // Error_Text
  Ace(root, "Expressions", 3)["Parameters"] = Json::array({{"Text"}});  // Projects_Count
  Load(root);
  const Box box{"Marrowkit - Expression() error",
                "Error calling expression: null pointer given as string parameter.", 0};
  EXPECT_EQ(instance_->ExpressionText(0, {nullptr}), u"");
  EXPECT_EQ(Boxes(copy_.Lib()), std::vector<Box>{box});
  copy_.Lib().ClearMessageBoxes();
  EXPECT_EQ(instance_->ExpressionRaw(3, {nullptr}), 0u);
  EXPECT_EQ(instance_->LastCall().flags & Marrowkit::kFlagTextResult, 0);
  EXPECT_EQ(Boxes(copy_.Lib()), std::vector<Box>{box});
}

TEST_F(DeclaredDispatchTest, FloatResultSetsTheFloatFlag) {
  Json root = CatalogueDefinition();
  Ace(root, "Expressions", 3)["Returns"] = "Float";
  Load(root);
  instance_->ExpressionRaw(3);
  EXPECT_EQ(instance_->LastCall().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult),
            Marrowkit::kFlagFloatResult);
}

TEST_F(DeclaredDispatchTest, NumbersPastTheBuiltRecordsCallNothing) {
  Json root = CatalogueDefinition();
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(Json::array({"Text"}));
  Ace(root, "Actions", 0)["Parameters"] = seventeen;
  Json& actions = root["UK English"]["Actions"];
  actions.erase(actions.begin() + 2, actions.end());
  Load(root);
  // Action 1 (the project refresh) is linked but its record went to number 0.
  instance_->Action(1);
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  instance_->HandleOnce();
  EXPECT_TRUE(instance_->Triggered().empty());
}

// Numbers the definition declares past the catalogue have no member.
TEST_F(DeclaredDispatchTest, DeclaredNumbersWithoutMemberRunTheFallbacks) {
  Json root = CatalogueDefinition();
  root["UK English"]["Actions"].push_back({{"Parameters", {{"Text"}}}});
  root["UK English"]["Conditions"].push_back({{"Parameters", {{"Text"}}}});
  root["UK English"]["Expressions"].push_back({{"Returns", "Text"}, {"Parameters", {{"Text"}}}});
  root["UK English"]["Expressions"].push_back({{"Returns", "Integer"}});
  Load(root);
  instance_->Action(34, {std::u16string(u"x")});
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  EXPECT_EQ(instance_->ConditionRaw(18, {std::u16string(u"x")}), 0u);
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  // Declared with a text result: the host reads the answer as a text.
  EXPECT_EQ(instance_->ExpressionText(34, {std::u16string(u"x")}), u"");
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  EXPECT_EQ(instance_->LastCall().flags, Marrowkit::kFlagTextResult);
  EXPECT_EQ(instance_->ExpressionRaw(35), 0u);
  EXPECT_EQ(instance_->LastCall().flags, 0);
  EXPECT_TRUE(instance_->Triggered().empty());
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

TEST_F(DeclaredDispatchTest, CountsPastTheFieldReportTheMostItHolds) {
  Json root = CatalogueDefinition();
  Json& actions = root["UK English"]["Actions"];
  while (actions.size() < 65536) actions.push_back({{"Parameters", Json::array()}});
  Load(root);
  EXPECT_EQ(copy_.Lib().RunObjectInfos().actionCount, 0xFFFF);
  instance_->Action(65535);
  EXPECT_EQ(instance_->LastCall().answer, 0u);
}

TEST_F(DeclaredDispatchTest, ShorterDefinitionBindsOnlyItsNumbers) {
  Json root = CatalogueDefinition();
  for (const char* kind : {"Actions", "Conditions", "Expressions"}) {
    Json& list = root["UK English"][kind];
    list.erase(list.begin() + 1, list.end());
  }
  Load(root);
  const Marrowkit::InfoRecord infos = copy_.Lib().RunObjectInfos();
  EXPECT_EQ(infos.actionCount + infos.conditionCount + infos.expressionCount, 3);
  instance_->Action(0, {std::u16string(u"user"), std::u16string(u"secret")});
  instance_->HandleOnce();
  EXPECT_EQ(instance_->Triggered(), std::vector<int>{kOnError});
  EXPECT_EQ(instance_->ExpressionText(0), u"");  // no error being delivered now
}

}  // namespace
}  // namespace frametest

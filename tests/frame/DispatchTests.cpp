// Routing of the host's calls through the routine arrays: linked and unlinked
// numbers, parameter fetching by declared type, null texts, result flags.
#include <functional>

#include "FrameTest.h"

namespace frametest {
namespace {

using hostsim::Fetch;
using hostsim::Instance;
using Kinds = std::vector<std::int32_t>;

// Condition number the tests look for in Triggered() after an action reports an error.
constexpr int kOnError = 0;

// Hands back a reference into root, so an assignment through it edits the caller's definition; do
// it before Load(root). The kind is the plural array key, "Actions" and not "Action".
Json& Ace(Json& root, const char* kind, int number) { return root["UK English"][kind][number]; }

// Gives each test its own loaded copy with the embedded definition. instance_ is declared after
// copy_, so it is destroyed first, while the library it was made from is still held.
class EmbeddedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = LoadCopy();
    // A fatal failure here keeps the test body from running, so no test goes on with a null
    // instance_.
    ASSERT_EQ(copy_.Lib().Initialize(), 0);
    instance_ = std::make_unique<Instance>(copy_.Lib());
  }
  LoadedCopy copy_;
  std::unique_ptr<Instance> instance_;
};

TEST_F(EmbeddedDispatchTest, NumbersWithoutLinkRunTheFallbacks) {
  Instance& ro = *instance_;
  const int actions = DeclaredCount(0), conditions = DeclaredCount(1), expressions = DeclaredCount(2);
  for (int number : {actions, actions + 1, 1000, -1}) {
    ro.Action(number, {std::u16string(u"x")});
    EXPECT_EQ(ro.LastCall().fetchCount, 0u) << "action " << number;
    EXPECT_EQ(ro.LastCall().answer, 0u) << "action " << number;
  }
  for (int number : {conditions, conditions + 1}) {
    EXPECT_EQ(ro.ConditionRaw(number, {std::u16string(u"x")}), 0u) << "condition " << number;
    EXPECT_EQ(ro.LastCall().fetchCount, 0u);
  }
  EXPECT_EQ(ro.ExpressionRaw(expressions, {std::u16string(u"x")}), 0u);
  EXPECT_EQ(ro.LastCall().fetchCount, 0u);
  EXPECT_EQ(ro.LastCall().flags, 0);
  EXPECT_TRUE(ro.Triggered().empty());
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

// Evaluates them directly, with no event pending, and expects a raw answer of 1. Condition 14 also
// takes no parameters but is not a triggered one, so it does not belong in this list.
TEST_F(EmbeddedDispatchTest, TriggeredConditionsHoldWheneverEvaluated) {
  for (int number : {0, 1, 6, 10, 11, 12, 13, 15, 16, 17}) {
    EXPECT_EQ(instance_->ConditionRaw(number), 1u) << "condition " << number;
  }
}

TEST_F(EmbeddedDispatchTest, TextParametersAreFetchedAsOtherAndReachTheMember) {
  Instance& ro = *instance_;
  ro.Action(0, {std::u16string(u"user"), std::u16string(u"secret")});  // only reports an error
  // The kind word of a fetch is -1 for a text and 0 for an integer, so two texts give {-1, -1}.
  EXPECT_EQ(ro.LastCall().Kinds(), (Kinds{-1, -1}));
  // The reported error is looked for after one handle pass. The tests that expect an empty
  // Triggered() make the same pass first, so that a pending error would have had its chance to
  // show.
  ro.HandleOnce();
  EXPECT_EQ(ro.Triggered(), std::vector<int>{kOnError});
}

TEST_F(EmbeddedDispatchTest, NullTextParameterStopsTheCallWithOneBox) {
  Instance& ro = *instance_;
  ro.Action(0, {std::u16string(u"user"), nullptr});
  // The null is the second parameter and both were fetched, so the call stops after the fetching
  // and before the member.
  EXPECT_EQ(ro.LastCall().fetchCount, 2u);
  EXPECT_EQ(Boxes(copy_.Lib()),
            (std::vector<Box>{Box{"Marrowkit - ActionOrCondition() error",
                                 "Error calling action/condition: null pointer given as string parameter.",
                                  0}}));
  ro.HandleOnce();
  EXPECT_TRUE(ro.Triggered().empty());  // the member never ran, so nothing was reported

  // Boxes pile up in the copy until they are cleared; without this the next count would include
  // the one from the action.
  copy_.Lib().ClearMessageBoxes();
  EXPECT_FALSE(ro.Condition(7, {nullptr}));
  EXPECT_EQ(Boxes(copy_.Lib()).size(), 1u);
  copy_.Lib().ClearMessageBoxes();
  // Also answers false, but from a member that ran: the missing box is what tells an unknown name
  // from a null text.
  EXPECT_FALSE(ro.Condition(7, {std::u16string(u"no such project")}));
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

// A host that uses the word at offset 172 while it answers a fetch.
Marrowkit::RunHeaderRoutine hostFetch = nullptr;
// Stored in the run header as a plain function pointer, so it cannot carry state; the routine it
// replaces is kept in hostFetch and must be set before this is installed.
Marrowkit::HostWord MK_STDCALL ClobberingFetch(Marrowkit::RunObject* ro, Marrowkit::HostWord kind,
                                               Marrowkit::HostWord zero) {
  // Written on each fetch, so 0xDEAD is still there after the last one unless the library puts the
  // old value back.
  ro->savedWord = 0xDEAD;
  return hostFetch(ro, kind, zero);
}

TEST_F(EmbeddedDispatchTest, SavedWordIsRestoredOnlyWhenTheMemberIsCalled) {
  Marrowkit::RunObject& object = instance_->Object();
  hostFetch = object.runHeader->fetchParameter;
  object.runHeader->fetchParameter = &ClobberingFetch;

  // A value different from 0xDEAD, so that a restored word and a clobbered one cannot be mixed up.
  object.savedWord = 0x1234;
  instance_->Action(0, {std::u16string(u"user"), std::u16string(u"secret")});
  EXPECT_EQ(object.savedWord, 0x1234u);

  // Set again so that the second half does not depend on how the first one ended.
  object.savedWord = 0x1234;
  instance_->Action(0, {std::u16string(u"user"), nullptr});
  // The null text ends the call before the member, and with it the restore, so the word from the
  // last fetch stays.
  EXPECT_EQ(object.savedWord, 0xDEADu);
  // Puts the host's own routine back before the instance is torn down.
  object.runHeader->fetchParameter = hostFetch;
}

TEST_F(EmbeddedDispatchTest, ExpressionResultKindsSetTheirFlags) {
  Instance& ro = *instance_;
  EXPECT_EQ(ro.ExpressionText(0), u"");
  // Masks the two result flags, so other bits do not matter: a text sets just the text flag, an
  // integer sets neither.
  EXPECT_EQ(ro.LastCall().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult),
            Marrowkit::kFlagTextResult);
  EXPECT_EQ(ro.ExpressionInt(3), 0);
  EXPECT_EQ(ro.LastCall().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult), 0);
}

// Dispatch with declarations changed in a copy of the catalogue: members are
// bound by number where the declaration gives what the member takes, and each
// number fetches what its declaration says.
class DeclaredDispatchTest : public ::testing::Test {
 protected:
  // May be called several times in one test, as the loop over cases does; each call replaces the
  // copy, the boxes and the instance together.
  void Load(const Json& root) {
    instance_.reset();  // it refers to the copy it was made in
    copy_ = LoadWithDefinition(root);
    // Taken before the instance exists, so it holds only what reading the definition showed. It is
    // a separate list and outlives the clearing below.
    loadBoxes_ = Boxes(copy_.Lib());
    instance_ = std::make_unique<Instance>(copy_.Lib());
    // From here on Boxes() shows only what the test's own calls raise, not what loading or
    // creating the instance did.
    copy_.Lib().ClearMessageBoxes();
  }
  LoadedCopy copy_;
  std::vector<Box> loadBoxes_;
  std::unique_ptr<Instance> instance_;
};

TEST_F(DeclaredDispatchTest, ActionParametersAreFetchedByTheirDeclaredTypes) {
  Json root = CatalogueDefinition();
  Ace(root, "Actions", 15)["Parameters"] =  // LifecycleRule_AddOld: integer, text, integer
      Json::array({{"Unsigned Integer"}, {"STRING"}, {"Integer"}});
  // Three spellings of a text type: "Filename", "Text" and "String" must all be fetched with kind
  // -1, as "STRING" is in the action above.
  Ace(root, "Actions", 25)["Parameters"] = Json::array({{"Filename"}, {"Text"}, {"String"}});
  Load(root);
  EXPECT_TRUE(loadBoxes_.empty());
  instance_->Action(15, {5, std::u16string(u"p"), 9});
  EXPECT_EQ(instance_->LastCall().Kinds(), (Kinds{0, -1, 0}));
  instance_->Action(25, {std::u16string(u"no such key"), std::u16string(u"e"), std::u16string(u"p")});
  EXPECT_EQ(instance_->LastCall().Kinds(), (Kinds{-1, -1, -1}));
  // No fetch went beyond the three values that were passed.
  EXPECT_EQ(instance_->LastCall().overFetches, 0u);
}

// A member would read the host's words as something they are not: the number
// is left to the fallback and named once, when the definition is read.
TEST_F(DeclaredDispatchTest, ADeclarationThatDisagreesWithItsMemberLeavesTheNumberOut) {
  // One changed declaration. The kind is singular here because the box names it that way; the loop
  // adds an "s" to reach the array in the definition.
  struct Case {
    const char* kind;
    int number;
    const char* member;
    std::function<void(Json&)> change;
    std::vector<hostsim::Param> params;  // of the declared kinds
  };
  // Builds a change that replaces the parameter list. The list is captured by value because the
  // change runs later, inside the loop.
  const auto parameters = [](Json list) { return [list](Json& ace) { ace["Parameters"] = list; }; };
  // Three ways to disagree: a parameter of the wrong kind, such as an integer where action 25
  // takes a text; a wrong count, such as none or two for action 4, which takes one; and a wrong
  // result kind.
  const std::vector<Case> cases = {
      {"Action", 25, "Account_ServiceLogin", parameters({{"File"}, {"Integer"}, {"Text"}}),
       {std::u16string(u"key.p12"), 7, std::u16string(u"read-only")}},
      {"Action", 25, "Account_ServiceLogin", parameters({{"Float"}, {"Text"}, {"Text"}}),
       {2.5f, std::u16string(u"e"), std::u16string(u"p")}},
      {"Action", 25, "Account_ServiceLogin", parameters({{"File"}, {"Object"}, {"Text"}}),
       {std::u16string(u"key.p12"), 7, std::u16string(u"p")}},
      {"Action", 4, "Project_SelectByName", parameters(Json::array()), {}},
      {"Action", 4, "Project_SelectByName", parameters({{"Text"}, {"Text"}}),
       {std::u16string(u"a"), std::u16string(u"b")}},
      {"Condition", 7, "Project_Exists", parameters({{"Integer"}}), {7}},
      {"Condition", 0, "OnError", parameters({{"Text"}}), {std::u16string(u"x")}},
      {"Expression", 3, "Projects_Count", [](Json& ace) { ace["Returns"] = "Text"; }, {}},
      {"Expression", 4, "Project_Name", [](Json& ace) { ace["Returns"] = "Float"; }, {}},
      {"Expression", 0, "Error_Text", parameters({{"Integer"}}), {7}},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.kind) + " " + std::to_string(c.number);
    SCOPED_TRACE(name + " " + c.member);
    Json root = CatalogueDefinition();
    c.change(Ace(root, (std::string(c.kind) + "s").c_str(), c.number));
    Load(root);
    // Fatal, because the lines below read loadBoxes_[0].
    ASSERT_EQ(loadBoxes_.size(), 1u);
    EXPECT_EQ(loadBoxes_[0].title, kBindBoxTitle);
    // For the first case the text must contain "Action 25 (Account_ServiceLogin)".
    EXPECT_NE(loadBoxes_[0].text.find(name + " (" + c.member + ")"), std::string::npos)
        << loadBoxes_[0].text;

    const std::string kind = c.kind;
    if (kind == "Action") instance_->Action(c.number, c.params);
    if (kind == "Condition") {
      EXPECT_FALSE(instance_->Condition(c.number, c.params));
    }
    if (kind == "Expression") instance_->ExpressionRaw(c.number, c.params);
    EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
    // Had the member run and reported an error, this pass would deliver it.
    instance_->HandleOnce();
    EXPECT_TRUE(instance_->Triggered().empty());

    // The rest of the catalogue works, and a new instance shows nothing more.
    Instance second(copy_.Lib());
    second.Action(1);  // the project refresh: not logged in
    second.HandleOnce();
    // In the OnError case condition 0 itself is the number left out, so the error event cannot
    // serve as proof there.
    if (c.member != std::string("OnError")) {
      EXPECT_EQ(second.Triggered(), std::vector<int>{kOnError});
    }
    EXPECT_EQ(second.ExpressionText(2), u"");
    EXPECT_TRUE(Boxes(copy_.Lib()).empty());
  }
}

// Action 4 declares two parameters but has a count of 1, which is what its member takes, so it
// stays linked and fetches one text. Condition 1 declares one but has a count of 0 and fetches
// nothing.
TEST_F(DeclaredDispatchTest, NumAutoPropsReplacesTheCount) {
  Json root = CatalogueDefinition();
  Ace(root, "Actions", 4)["Parameters"] = Json::array({{"Text"}, {"Integer"}});
  Ace(root, "Actions", 4)["NumAutoProps"] = 1;
  Ace(root, "Conditions", 0)["NumAutoProps"] = 3;
  Ace(root, "Conditions", 1)["Parameters"] = Json::array({{"Text"}});
  Ace(root, "Conditions", 1)["NumAutoProps"] = 0;
  Ace(root, "Conditions", 2)["NumAutoProps"] = 40;
  Ace(root, "Conditions", 3)["NumAutoProps"] = "2";  // not an integer: ignored
  Ace(root, "Expressions", 3)["Parameters"] = Json::array({{"Integer"}});
  Ace(root, "Expressions", 3)["NumAutoProps"] = 2;
  Load(root);
  // The host offers two values; the one fetch shows that the count won over the list.
  instance_->Action(4, {std::u16string(u"a"), 1});
  EXPECT_EQ(instance_->LastCall().Kinds(), (Kinds{-1}));
  EXPECT_TRUE(instance_->Condition(1));
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  EXPECT_TRUE(instance_->Condition(3));
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  // Counts the members do not take (16 at most for 40) leave the numbers out.
  EXPECT_EQ(loadBoxes_.size(), 3u);
  // The three boxes belong to condition 0 (count 3), condition 2 (count 40) and expression 3
  // (count 2). All three members take no parameters, so these calls end in the fallback.
  EXPECT_FALSE(instance_->Condition(0, {std::u16string(u"a"), 1, 2}));
  EXPECT_FALSE(instance_->Condition(2));
  EXPECT_EQ(instance_->ExpressionInt(3, {7}), 0);
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
}

TEST_F(DeclaredDispatchTest, AnExpressionDeclaredWithParametersItsMemberLacksFetchesNothing) {
  Json root = CatalogueDefinition();
  Ace(root, "Expressions", 3)["Parameters"] =
      Json::array({{"Integer"}, {"Text"}, {"Float"}, {"String"}});
  Load(root);
  EXPECT_EQ(instance_->ExpressionInt(3, {1, std::u16string(u"t"), 2.5f, std::u16string(u"s")}), 0);
  // The result 0 is also what the linked member gives with no projects, so the fetch count is the
  // telling check.
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
}

TEST_F(DeclaredDispatchTest, NullTextInAnExpressionAnswersByResultKind) {
  Json root = CatalogueDefinition();
  Ace(root, "Expressions", 0)["Parameters"] = Json::array({{"Text"}});  // Error_Text
  Ace(root, "Expressions", 3)["Parameters"] = Json::array({{"Text"}});  // Projects_Count
  Load(root);
  // Neither member takes a text, so neither number is linked: nothing is
  // fetched, and the answer follows the declared result kind.
  EXPECT_EQ(instance_->ExpressionText(0, {nullptr}), u"");
  EXPECT_EQ(instance_->ExpressionRaw(3, {nullptr}), 0u);
  EXPECT_EQ(instance_->LastCall().flags & Marrowkit::kFlagTextResult, 0);
  // No null pointer box either: the text was not fetched, so its being null goes unnoticed.
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

TEST_F(DeclaredDispatchTest, AFloatResultOfAnIntegerMemberLeavesItOut) {
  Json root = CatalogueDefinition();
  Ace(root, "Expressions", 3)["Returns"] = "Float";
  Load(root);
  EXPECT_EQ(instance_->ExpressionRaw(3), 0u);
  // The declared Float does not set the float flag. Compare the unlinked expression declared as
  // Text further down, which does carry the text flag.
  EXPECT_EQ(instance_->LastCall().flags & (Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult), 0);
}

TEST_F(DeclaredDispatchTest, NumbersPastTheBuiltRecordsCallNothing) {
  Json root = CatalogueDefinition();
  // Seventeen is one more than the 16 parameters a number can have, so action 0 gets no record.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(Json::array({"Text"}));
  Ace(root, "Actions", 0)["Parameters"] = seventeen;
  Json& actions = root["UK English"]["Actions"];
  // Keeps actions 0 and 1 only. With action 0 dropped, one record is left for two numbers, and
  // number 1 lies past it.
  actions.erase(actions.begin() + 2, actions.end());
  Load(root);
  // Action 1 (the project refresh) is linked but its record went to number 0.
  instance_->Action(1);
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  instance_->HandleOnce();
  // The same action reports an error when its record is in place, so an empty list means that the
  // member was not called.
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
  const int actions = DeclaredCount(0), conditions = DeclaredCount(1), expressions = DeclaredCount(2);
  instance_->Action(actions, {std::u16string(u"x")});
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  EXPECT_EQ(instance_->ConditionRaw(conditions, {std::u16string(u"x")}), 0u);
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  // Declared with a text result: the host reads the answer as a text.
  EXPECT_EQ(instance_->ExpressionText(expressions, {std::u16string(u"x")}), u"");
  EXPECT_EQ(instance_->LastCall().fetchCount, 0u);
  EXPECT_EQ(instance_->LastCall().flags, Marrowkit::kFlagTextResult);
  EXPECT_EQ(instance_->ExpressionRaw(expressions + 1), 0u);
  EXPECT_EQ(instance_->LastCall().flags, 0);
  EXPECT_TRUE(instance_->Triggered().empty());
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

TEST_F(DeclaredDispatchTest, CountsPastTheFieldReportTheMostItHolds) {
  Json root = CatalogueDefinition();
  Json& actions = root["UK English"]["Actions"];
  while (actions.size() < 65536) actions.push_back({{"Parameters", Json::array()}});
  Load(root);
  // 65536 is 0x10000 and would wrap to 0 in a 16-bit field, so the count stops at 0xFFFF.
  EXPECT_EQ(copy_.Lib().RunObjectInfos().actionCount, 0xFFFF);
  // The last declared number, one past what the reported count covers (0 to 65534); it must still
  // be answered.
  instance_->Action(65535);
  EXPECT_EQ(instance_->LastCall().answer, 0u);
}

TEST_F(DeclaredDispatchTest, ShorterDefinitionBindsOnlyItsNumbers) {
  Json root = CatalogueDefinition();
  for (const char* kind : {"Actions", "Conditions", "Expressions"}) {
    Json& list = root["UK English"][kind];
    // Keeps the first entry of each list, so only number 0 of each kind is left.
    list.erase(list.begin() + 1, list.end());
  }
  Load(root);
  const Marrowkit::InfoRecord infos = copy_.Lib().RunObjectInfos();
  // One action, one condition and one expression: 1 + 1 + 1.
  EXPECT_EQ(infos.actionCount + infos.conditionCount + infos.expressionCount, 3);
  instance_->Action(0, {std::u16string(u"user"), std::u16string(u"secret")});
  instance_->HandleOnce();
  EXPECT_EQ(instance_->Triggered(), std::vector<int>{kOnError});
  EXPECT_EQ(instance_->ExpressionText(0), u"");  // no error being delivered now
}

}  // namespace
}  // namespace frametest

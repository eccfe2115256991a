// The entry points with the embedded definition: their answers, the info
// record, the dependency list and the instance lifecycle.
#include <cstring>

#include "FrameTest.h"

namespace frametest {
namespace {

// Holds only an initialized copy, without an instance, since most entry points here are asked
// before any object exists. A test that needs an instance makes its own.
class EmbeddedDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = LoadCopy();
    ASSERT_EQ(copy_.Lib().Initialize(), 0);
  }
  LoadedCopy copy_;
};

TEST_F(EmbeddedDefinitionTest, InitializesWithoutAnyBox) {
  EXPECT_TRUE(Boxes(copy_.Lib()).empty());
}

TEST_F(EmbeddedDefinitionTest, GetInfosAnswersItsTable) {
  // Besides the codes with an answer of their own, the table holds -1, 100 and the largest 32-bit
  // value: codes outside the range must answer 0.
  const std::map<std::int32_t, std::uint32_t> expected = {
      {0, 768}, {1, 0}, {2, 256}, {3, 0}, {4, 0}, {5, 0},   {6, 2},
      {7, 254}, {8, 1}, {9, 0},   {-1, 0}, {100, 0}, {0x7FFFFFFF, 0}};
  for (const auto& [code, answer] : expected) {
    EXPECT_EQ(copy_.Lib().GetInfos(code), answer) << "code " << code;
  }
}

TEST_F(EmbeddedDefinitionTest, InfoRecordCarriesTheCatalogue) {
  const Marrowkit::InfoRecord first = copy_.Lib().RunObjectInfos();
  EXPECT_EQ(copy_.Lib().RunObjectInfosAnswer(), 1);
  const int actions = DeclaredCount(0), conditions = DeclaredCount(1), expressions = DeclaredCount(2);
  EXPECT_EQ(first.actionCount, actions);
  EXPECT_EQ(first.conditionCount, conditions);
  EXPECT_EQ(first.expressionCount, expressions);
  EXPECT_EQ(first.settingsSize, 25);
  EXPECT_EQ(first.reserved20, 0u);
  EXPECT_EQ(first.value24, 100);
  EXPECT_EQ(first.value26, 0);
  EXPECT_EQ(first.buildNumber, 30);
  unsigned char identifier[4];
  std::memcpy(identifier, &first.identifier, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(identifier), 4), "TRWK");

  // One routine per array in every declared slot, then a null slot.
  ASSERT_NE(first.actions, nullptr);
  ASSERT_NE(first.conditions, nullptr);
  ASSERT_NE(first.expressions, nullptr);
  for (int i = 0; i < actions; ++i) EXPECT_EQ(first.actions[i], first.actions[0]);
  for (int i = 0; i < conditions; ++i) EXPECT_EQ(first.conditions[i], first.conditions[0]);
  for (int i = 0; i < expressions; ++i) EXPECT_EQ(first.expressions[i], first.expressions[0]);
  EXPECT_EQ(first.actions[actions], nullptr);
  EXPECT_EQ(first.conditions[conditions], nullptr);
  EXPECT_EQ(first.expressions[expressions], nullptr);
  EXPECT_NE(reinterpret_cast<void*>(first.actions[0]), reinterpret_cast<void*>(first.conditions[0]));

  const Marrowkit::InfoRecord second = copy_.Lib().RunObjectInfos();
  EXPECT_EQ(second.settingsSize, 25);
  EXPECT_EQ(second.actions, first.actions);
}

TEST_F(EmbeddedDefinitionTest, SimpleEntryPointsAnswerTheirFixedValues) {
  // 188 in the host's build; the natural layout elsewhere.
  const std::int32_t runObjectSize = MK_HOST_LAYOUT_32 ? 188 : sizeof(Marrowkit::RunObject);
  EXPECT_EQ(copy_.Lib().GetRunObjectDataSize(), runObjectSize);
  auto dataSize = copy_.Export<std::int32_t(MK_STDCALL*)(void*, void*)>("GetRunObjectDataSize");
  // Called with nulls through the raw export, so the size must be answered without reading either
  // argument.
  EXPECT_EQ(dataSize(nullptr, nullptr), runObjectSize);
  auto dllMain = copy_.Export<std::int32_t(MK_STDCALL*)(void*, std::uint32_t, void*)>("DllMain");
  // Every reason value gets the same answer, 1, even with null pointers.
  for (std::uint32_t reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(dllMain(nullptr, reason, nullptr), 1);
  auto freeEntry = copy_.Export<std::int32_t(MK_STDCALL*)(void*)>("Free");
  EXPECT_EQ(freeEntry(copy_.Lib().Record()), 0);
}

TEST_F(EmbeddedDefinitionTest, LoadObjectCallsHostServiceWithTheSettingsRecord) {
  // The 0x3 passed here is looked for again at the end, in the settings record that the library
  // hands to the host.
  EXPECT_EQ(copy_.Lib().LoadObject(0x3), 0);
  const auto& calls = copy_.Lib().HostServiceCalls();
  // Fatal, as are the null checks on the record, because the following lines read through them.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 18u);
  ASSERT_NE(calls[0].first, nullptr);
  // The settings byte follows the leading bytes of the record, hence the offset.
  EXPECT_EQ(static_cast<const std::uint8_t*>(calls[0].first)[Marrowkit::kSettingsLeadingBytes], 0x3);
}

TEST_F(EmbeddedDefinitionTest, EmbeddedDependencyListIsEmptyAndKept) {
  const char16_t* const* first = copy_.Lib().Dependencies();
  ASSERT_NE(first, nullptr);
  // An empty list is a valid pointer to a null entry, not a null pointer, so the host can walk it
  // without a special case.
  EXPECT_EQ(first[0], nullptr);
  // The same pointer on a second call shows that the list is kept and not built anew.
  EXPECT_EQ(copy_.Lib().Dependencies(), first);
}

TEST_F(EmbeddedDefinitionTest, AceInfoRecordsFollowTheDeclarations) {
  EXPECT_EQ(AceInfoCount(copy_, 0), DeclaredCount(0));
  EXPECT_EQ(AceInfoCount(copy_, 1), DeclaredCount(1));
  EXPECT_EQ(AceInfoCount(copy_, 2), DeclaredCount(2));
  using Words = std::vector<std::uint16_t>;
  EXPECT_EQ(AceInfoWords(copy_, 1, 7), (Words{0, 7, 544, 1, 45, 0}));   // Project_Exists
  EXPECT_EQ(AceInfoWords(copy_, 1, 0), (Words{0, 0, 0, 0}));            // OnError
  EXPECT_EQ(AceInfoWords(copy_, 1, 14), (Words{0, 14, 544, 0}));        // no parameters, not triggered
  EXPECT_EQ(AceInfoWords(copy_, 0, 0), (Words{0, 0, 0, 2, 45, 45, 0, 0}));
  EXPECT_EQ(AceInfoWords(copy_, 0, 20), (Words{0, 20, 0, 3, 45, 40, 45, 0, 0, 0}));
  EXPECT_EQ(AceInfoWords(copy_, 0, 21), (Words{0, 21, 0, 4, 45, 22, 22, 45, 0, 0, 0, 0}));
  EXPECT_EQ(AceInfoWords(copy_, 2, 3), (Words{0, 3, 0, 0}));            // integer result
  EXPECT_EQ(AceInfoWords(copy_, 2, 21), (Words{0, 21, 1, 1, 3, 0}));    // text result, text key
  EXPECT_TRUE(AceInfoWords(copy_, 2, DeclaredCount(2)).empty());
}

TEST_F(EmbeddedDefinitionTest, CheckboxPropertiesGiveTwoRecords) {
  const Marrowkit::PropertyRecord* records =
      copy_.Export<MarrowkitPropertyRecordsFn>("MarrowkitPropertyRecords")();
  ASSERT_NE(records, nullptr);
  // Ids count up from 0x80000 in the order of the properties.
  EXPECT_EQ(records[0].id, 0x80000u);
  EXPECT_EQ(records[1].id, 0x80001u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].type, 1010u);
    EXPECT_EQ(records[i].options, 1u);
    EXPECT_EQ(records[i].value, 0u);
  }
  EXPECT_EQ(Utf8(records[0].title), "Get full info on every project");
  EXPECT_EQ(Utf8(records[1].title), "Get full info on every bucket");
  EXPECT_FALSE(Utf8(records[0].info).empty());
  // A record with zero id, null title and zero type ends the list after the two real ones.
  EXPECT_EQ(records[2].id, 0u);
  EXPECT_EQ(records[2].title, nullptr);
  EXPECT_EQ(records[2].type, 0u);
}

TEST_F(EmbeddedDefinitionTest, InstanceLifecycle) {
  // Creating the instance also creates the run object, whose extension word is set from then on
  // until the destroy.
  hostsim::Instance instance(copy_.Lib());
  Marrowkit::RunObject& object = instance.Object();
  EXPECT_NE(object.extension, nullptr);
  auto pause = copy_.Export<std::int32_t(MK_STDCALL*)(Marrowkit::RunObject*)>("PauseRunObject");
  auto resume = copy_.Export<std::int32_t(MK_STDCALL*)(Marrowkit::RunObject*)>("ContinueRunObject");
  EXPECT_EQ(pause(&object), 0);
  EXPECT_EQ(resume(&object), 0);
  EXPECT_EQ(instance.HandleOnce(), 1);

  // Fetched as a raw export so that destroy can be called a second time on the same object, apart
  // from the instance's own Destroy().
  auto destroy = copy_.Export<std::int32_t(MK_STDCALL*)(Marrowkit::RunObject*, std::int32_t)>(
      "DestroyRunObject");
  instance.Destroy();
  EXPECT_EQ(object.extension, nullptr);
  // A second destroy finds the null word and does nothing.
  EXPECT_EQ(destroy(&object, 0), 0);
  EXPECT_EQ(object.extension, nullptr);
}

TEST_F(EmbeddedDefinitionTest, DefaultMessageBoxIsOneEscapedLineOnStderr) {
  // A copy whose definition shows a box with a line break, without a handler.
  LoadedCopy copy = LoadCopy({{"Tarnwick.json", DefinitionText(MinimalDefinition(
      {}, {}, {}, Json::array({{{"Type", "!Secret"}, {"Title", "T"}, {"Info", "I"}}})))}});
  // Must come before Initialize(), because the box is raised while the definition is read; with a
  // null handler it goes to stderr.
  copy.Export<MarrowkitSetMessageBoxHandlerFn>("MarrowkitSetMessageBoxHandler")(nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(copy.Lib().Initialize(), 0);
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The line break inside the text is written as the four characters \r\n; only the final newline
  // is real, which keeps each box on one line.
  EXPECT_EQ(written,
            "[Marrowkit - JSON Property parser] You have specified an invalid Parameter type: "
            "[!Secret].\\r\\nPlease ensure you are permitted to use this.\n");
}

TEST(TwoCopiesTest, CopiesInOneProcessKeepTheirOwnDefinitions) {
  LoadedCopy embedded = LoadCopy();
  LoadedCopy fromFile = LoadWithDefinition(MinimalDefinition(Json::array({Json::object()})));
  ASSERT_EQ(embedded.Lib().Initialize(), 0);
  EXPECT_EQ(embedded.Lib().RunObjectInfos().actionCount, DeclaredCount(0));
  EXPECT_EQ(fromFile.Lib().RunObjectInfos().actionCount, 1);
  EXPECT_EQ(AceInfoCount(embedded, 0), DeclaredCount(0));
  EXPECT_EQ(AceInfoCount(fromFile, 0), 1);
}

}  // namespace
}  // namespace frametest

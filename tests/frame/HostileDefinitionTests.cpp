// Replaced definitions a game might ship by mistake or by malice: each one
// either loads or is refused with its message boxes, and a host that then
// calls every number it declares, with parameters of the declared kinds, stays
// alive.
#include <cstring>
#include <functional>

#include "Definition.h"
#include "FrameTest.h"

namespace frametest {
namespace {

using hostsim::AceKind;
using hostsim::Instance;
using namespace std::chrono_literals;

// The number is the zero-based place in the array, the same number the message boxes name: Ace(r,
// "Actions", 25) is what a box calls "Action 25".
Json& Ace(Json& root, const char* kind, int number) { return root["UK English"][kind][number]; }

// The catalogue is read from disk again for every case, so a change cannot carry over into another
// one. The result is written out from a Json value and is therefore well-formed; faults in the
// text itself need Replaced.
std::string Catalogue(const std::function<void(Json&)>& change) {
  Json root = CatalogueDefinition();
  change(root);
  return DefinitionText(root);
}

// The catalogue text with the first occurrence of `from` replaced.
std::string Replaced(const std::string& from, const std::string& to) {
  // Works on the dumped text because dump() throws on invalid UTF-8, so such bytes cannot pass
  // through a Json value. The dump is compact: `from` must be written without a space after colons
  // or commas.
  std::string text = DefinitionText(CatalogueDefinition());
  const std::size_t at = text.find(from);
  // Without this, a catalogue that no longer holds the text would leave the case testing an
  // unchanged definition.
  if (at == std::string::npos) throw std::logic_error("no " + from + " in the catalogue");
  return text.replace(at, from.size(), to);
}

// Nested(2) gives [["Text"]]. It is built as characters, so the test itself holds no Json value of
// that depth.
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + "\"Text\"" + std::string(depth, ']');
}

Json Repeated(const Json& element, std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(element);
  return list;
}

// What a host gives for a declared parameter: texts where it wants a text, a
// float for "Float", otherwise an integer no member could read as an address.
hostsim::Param ParamFor(const hostsim::AceDeclaration& ace, std::size_t i) {
  // The text mixes a character outside ASCII with one that takes two UTF-16 units, so that lengths
  // in characters, units and bytes all differ.
  if (ace.TextParameter(i)) return std::u16string(u"hostile \u00e9 \U0001F600 text");
  // Far beyond the range of a 32-bit integer, so a member that converts it to one meets an
  // out-of-range value.
  if (ace.FloatParameter(i)) return 1.5e30f;
  return std::int32_t{0x3039};
}

// The declarations the host's tools read; a text they cannot read at all
// (invalid UTF-8, say) leaves the host with the frame's own records.
std::vector<hostsim::AceDeclaration> HostDeclarations(LoadedCopy& copy, const std::string& text,
                                                      AceKind kind) {
  // The text is parsed apart from the library, which makes the count comparison in the test a
  // check between two readers. Only a DefinitionError leads to the fallback below.
  try {
    return hostsim::Definition::Parse(text).Of(kind);
  } catch (const hostsim::DefinitionError&) {
  }
  std::vector<hostsim::AceDeclaration> declared;
  const int frameKind = static_cast<int>(kind);
  for (int i = 0; i < AceInfoCount(copy, frameKind); ++i) {
    const std::vector<std::uint16_t> words = AceInfoWords(copy, frameKind, i);
    hostsim::AceDeclaration ace;
    ace.kind = kind;
    ace.number = i;
    // As read here, words[3] is the number of parameters and their codes follow from words[4] on.
    for (std::uint16_t p = 0; p < words[3]; ++p) {
      const std::uint16_t code = words[4 + p];
      const bool text = kind == AceKind::Expression ? code == 3 : code == 45 || code == 40;
      // The text codes are tested first; for the rest, bit p of words[0] marks a float. With
      // words[0] = 2 and two parameters that are not texts, p = 0 gives "Integer" and p = 1 gives
      // "Float".
      ace.parameterTypes.push_back(text ? "Text" : (words[0] >> p) & 1 ? "Float" : "Integer");
    }
    // Anything but 1 counts as "Integer" here, which is enough for CallEveryNumber: it only asks
    // whether the result is a text.
    if (kind == AceKind::Expression) ace.returns = words[2] == 1 ? "Text" : "Integer";
    declared.push_back(ace);
  }
  return declared;
}

void CallEveryNumber(Instance& instance, const std::vector<hostsim::AceDeclaration>& declared,
                     AceKind kind) {
  // Two numbers past the end as well: the host's own tables may be longer.
  for (std::size_t number = 0; number < declared.size() + 2; ++number) {
    // Null for the two numbers past the end, which are then called without parameters. A list of
    // 26 declarations gives calls 0 to 27, the last two with none.
    const hostsim::AceDeclaration* ace = number < declared.size() ? &declared[number] : nullptr;
    std::vector<hostsim::Param> params;
    for (std::size_t i = 0; ace != nullptr && i < ace->parameterTypes.size(); ++i) {
      params.push_back(ParamFor(*ace, i));
    }
    const int n = static_cast<int>(number);
    // A failure inside the calls reports the kind and number; without it, only the line in this
    // shared loop would show.
    SCOPED_TRACE(std::string(hostsim::KindName(kind)) + " " + std::to_string(n));
    switch (kind) {
      case AceKind::Action:
        instance.Action(n, params);
        break;
      case AceKind::Condition:
        instance.ConditionRaw(n, params);
        break;
      case AceKind::Expression:
        // A host reads a text result through the pointer it is given.
        if (ace != nullptr && ace->ReturnsText()) {
          EXPECT_NO_THROW(instance.ExpressionText(n, params));
        } else {
          // Numbers past the end come here as well, since without a declaration nothing says that
          // the result is a text.
          instance.ExpressionRaw(n, params);
        }
        break;
    }
    instance.HandleOnce();
  }
}

// One definition and what the test expects of it. The expectations cover Initialize only; the
// calls that follow are held to the same rules in every case.
struct HostileCase {
  const char* name;
  // A function rather than a finished string, so that the very large texts are built when their
  // case runs and not while the tests are being registered.
  std::function<std::string()> text;
  std::int32_t initialize;  // what Initialize answers
  // Substrings of the boxes Initialize shows about the definition itself, one
  // per box, in order.
  std::vector<std::string> boxes;
  // Numbers left out because their declaration disagrees with their member:
  // a substring of the box that names each.
  std::vector<std::string> unbound = {};
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileDefinitionTest : public ::testing::TestWithParam<HostileCase> {};

// Three stages: Initialize gives the expected answer and boxes; the reported counts match the
// declarations as the host tools read them; and every number can be called on two instances in
// turn. A definition that is meant to be refused stops after the first stage.
TEST_P(HostileDefinitionTest, LoadsOrIsRefusedAndEveryNumberIsSafeToCall) {
  const HostileCase& c = GetParam();
  // Nothing listens there: every request fails at once.
  ScopedEnv origin("TARNWICK_SERVICE_ORIGIN", "https://127.0.0.1:1");
  // Both variables are set before the library is loaded and, being declared before the copy, are
  // restored only after it is destroyed. They therefore hold for as long as this test uses the
  // library.
  ScopedEnv timeout("TARNWICK_REQUEST_TIMEOUT", "2");
  const std::string text = c.text();
  LoadedCopy copy = LoadCopy({{"Tarnwick.json", text}});
  ASSERT_EQ(copy.Lib().Initialize(), c.initialize);

  // Declarations the faults leave disagreeing with their members are named
  // in boxes of their own, one per number.
  const std::vector<Box> boxes = BoxesApartFromBind(copy.Lib());
  EXPECT_EQ(boxes.size(), c.boxes.size()) << ::testing::PrintToString(boxes);
  // A wrong number of boxes does not end the test, so the loop is bounded by both lists and still
  // compares the pairs that exist.
  for (std::size_t i = 0; i < boxes.size() && i < c.boxes.size(); ++i) {
    EXPECT_NE((boxes[i].title + " " + boxes[i].text).find(c.boxes[i]), std::string::npos)
        << boxes[i];
  }
  // The listed numbers must be named, but further bind boxes do not fail the test. A case can thus
  // list one telling number even when its fault touches several.
  for (const std::string& number : c.unbound) {
    bool named = false;
    for (const Box& box : Boxes(copy.Lib()))
      named = named || (box.title == kBindBoxTitle && box.text.find(number) != std::string::npos);
    EXPECT_TRUE(named) << number << " is not named as left out";
  }
  if (c.initialize != 0) return;

  const char16_t* const* dependencies = copy.Lib().Dependencies();
  ASSERT_NE(dependencies, nullptr);
  // Drops the boxes of Initialize, checked above, so that the last loop sees only those of
  // RunObjectInfos and the calls. That loop accepts titles that begin with "Marrowkit - ", which
  // includes the errors about the settings size.
  copy.Lib().ClearMessageBoxes();
  const Marrowkit::InfoRecord infos = copy.Lib().RunObjectInfos();
  // The second round uses a new instance after the first is destroyed, so state left behind in the
  // library by the first would show up here.
  for (int i = 0; i < 2; ++i) {
    Instance instance(copy.Lib());
    for (AceKind kind : {AceKind::Action, AceKind::Condition, AceKind::Expression}) {
      const std::uint16_t reported = kind == AceKind::Action      ? infos.actionCount
                                     : kind == AceKind::Condition ? infos.conditionCount
                                                                  : infos.expressionCount;
      const std::vector<hostsim::AceDeclaration> declared = HostDeclarations(copy, text, kind);
      // The counts are 16-bit: a longer list reports the most they hold.
      EXPECT_EQ(reported, std::min<std::size_t>(declared.size(), 0xFFFF));
      if (reported == 0) continue;  // the host has no routine to call
      CallEveryNumber(instance, declared, kind);
    }
    // Work the calls started has to settle while the instance still exists; it is destroyed at the
    // end of this round.
    EXPECT_TRUE(instance.RunUntilIdle(30s, 50ms));
    EXPECT_EQ(instance.WrongThreadCalls(), 0);
  }
  // What the calls may show are the frame's dispatch boxes, and the box of the
  // outdated bucket-create action, which shows one on every call.
  for (const Box& box : Boxes(copy.Lib()))
    EXPECT_TRUE(box.title.rfind("Marrowkit - ", 0) == 0 || box.title == "Tarnwick ext error") << box;
}

// The last argument turns the name of a case into part of the test name, so names must be unique
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileDefinitionTest,
    ::testing::Values(
        // Declarations that disagree with the members: the number is left out
        // (named in a box of its own), so the member never reads a word of
        // another kind.
        HostileCase{"TextDeclaredInteger",
                    [] {
                      // A parameter is an array that begins with its type name, so [0][0] is the
                      // type of the first parameter and [1][0], in the next case, that of the
                      // second.
                      return Catalogue([](Json& r) { Ace(r, "Actions", 25)["Parameters"][0][0] = "Integer"; });
                    },
                    0, {}, {"Action 25 (Account_ServiceLogin)"}},
        HostileCase{"TextDeclaredFloat",
                    [] {
                      return Catalogue([](Json& r) { Ace(r, "Actions", 25)["Parameters"][1][0] = "Float"; });
                    },
                    0, {}, {"Action 25 (Account_ServiceLogin)"}},
        HostileCase{"TextDeclaredObject",
                    [] {
                      return Catalogue([](Json& r) { Ace(r, "Actions", 4)["Parameters"][0][0] = "Object"; });
                    },
                    0, {}, {"Action 4 (Project_SelectByName)"}},
        HostileCase{"TextDeclaredUnknown",
                    [] {
                      // An unknown type name has two effects: a box about the definition itself,
                      // and a bind box because the member still wants a text.
                      return Catalogue([](Json& r) { Ace(r, "Conditions", 7)["Parameters"][0][0] = "Pointer"; });
                    },
                    0, {"Error reading Parameter type \"Pointer\""}, {"Condition 7 ("}},
        HostileCase{"ExpressionTextDeclaredInteger",
                    [] {
                      // Changes the parameters of every expression at once, yet only one number is
                      // listed, as the test does not require the list to be complete.
                      return Catalogue([](Json& r) {
                        for (Json& e : r["UK English"]["Expressions"])
                          for (Json& p : e["Parameters"]) p[0] = "Integer";
                      });
                    },
                    0, {}, {"Expression 21 (Object_Metadata)"}},
        HostileCase{"TextResultDeclaredInteger",
                    [] { return Catalogue([](Json& r) { Ace(r, "Expressions", 0)["Returns"] = "Integer"; }); },
                    0, {}, {"Expression 0 (Error_Text)"}},
        HostileCase{"IntegerResultDeclaredText",
                    [] { return Catalogue([](Json& r) { Ace(r, "Expressions", 3)["Returns"] = "Text"; }); },
                    0, {}, {"Expression 3 (Projects_Count)"}},
        HostileCase{"TypeNameNotAText",
                    [] {
                      // The parameter becomes [7]: its type name is there but is a number, so the
                      // box quotes an empty name.
                      return Catalogue([](Json& r) { Ace(r, "Actions", 2)["Parameters"][0] = Json::array({7}); });
                    },
                    0, {"Error reading Parameter type \"\""}, {"Action 2 ("}},
        HostileCase{"MissingParameters",
                    [] { return Catalogue([](Json& r) { Ace(r, "Actions", 25)["Parameters"] = Json::array(); }); },
                    0, {}, {"Action 25 (Account_ServiceLogin)"}},
        HostileCase{"ParametersNotAnArray",
                    [] { return Catalogue([](Json& r) { Ace(r, "Actions", 0)["Parameters"] = "Text"; }); },
                    0, {}, {"Action 0 (Account_UserLogin)"}},
        HostileCase{"ExtraParameters",
                    [] {
                      return Catalogue([](Json& r) {
                        // A one-item brace list becomes a one-item array, so this gives three
                        // parameters that have a type and no name:
                        // [["Text"],["Integer"],["File"]].
                        Ace(r, "Actions", 1)["Parameters"] = Json::array({{"Text"}, {"Integer"}, {"File"}});
                      });
                    },
                    0, {}, {"Action 1 (Projects_Refresh)"}},
        HostileCase{"DeeplyNestedParameterType",
                    [] { return Replaced("[\"Text\",\"User name\"", "[" + Nested(200000) + ",\"User name\""); },
                    0, {"Error reading Parameter type \"\""}, {"Action 0 (Account_UserLogin)"}},
        HostileCase{"InvalidUtf8InAParameterType",
                    [] { return Replaced("[\"Text\",\"User name\"", "[\"Te\xC3\x28xt\",\"User name\""); },
                    0, {"Error reading Parameter type"}, {"Action 0 (Account_UserLogin)"}},
        HostileCase{"InvalidUtf8InAResultKind",
                    [] { return Replaced("\"Returns\":\"Text\"", "\"Returns\":\"\xF0\x28\x8C\xBC\xFF\""); },
                    0, {"which is unrecognised"}, {"Expression 0 (Error_Text)"}},
        // Faulty elements and counts.
        HostileCase{"SeventeenParametersShiftTheRecords",
                    [] {
                      // The fault lies in action 0 alone, but action 1 is expected to be left out
                      // too: its own declaration is unchanged, yet it no longer agrees with its
                      // member.
                      return Catalogue([](Json& r) { Ace(r, "Actions", 0)["Parameters"] = Repeated({"Text"}, 17); });
                    },
                    0, {"Too many parameters in action."},
                    {"Action 0 (Account_UserLogin)", "Action 1 (Projects_Refresh)"}},
        HostileCase{"ElementNotAnObjectShiftsTheRecords",
                    [] { return Catalogue([](Json& r) { Ace(r, "Expressions", 1) = 5; }); },
                    0, {"Invalid JSON reference, expected object."}},
        HostileCase{"NumAutoPropsBeyondTheParameters",
                    [] {
                      // Three kinds of bad count: too high for the action, negative, and too large
                      // for 32 bits (99999999999 against 4294967295). No box is expected for any
                      // of them.
                      return Catalogue([](Json& r) {
                        Ace(r, "Actions", 25)["NumAutoProps"] = 16;
                        Ace(r, "Actions", 0)["NumAutoProps"] = -5;
                        Ace(r, "Expressions", 0)["NumAutoProps"] = 99999999999LL;
                      });
                    },
                    0, {}},
        // Huge arrays.
        HostileCase{"HundredThousandParameters",
                    [] {
                      // No left-out number is listed, so this case asks only for the box and for
                      // surviving the calls.
                      return Catalogue(
                          [](Json& r) { Ace(r, "Actions", 2)["Parameters"] = Repeated({"Text"}, 100000); });
                    },
                    0, {"Too many parameters in action."}},
        HostileCase{"HundredThousandComboItems",
                    [] {
                      return Catalogue([](Json& r) {
                        r["UK English"]["Properties"].push_back(
                            {{"Type", "Combo Box"}, {"Title", "Many"}, {"Items", Repeated("item", 100000)}});
                      });
                    },
                    0, {}},
        HostileCase{"HundredThousandDependencies",
                    [] { return Catalogue([](Json& r) { r["Dependencies"] = Repeated("library.mfx", 100000); }); },
                    0, {}},
        HostileCase{"HundredThousandProperties",
                    [] {
                      return Catalogue([](Json& r) {
                        r["UK English"]["Properties"] =
                            Repeated({{"Type", "Checkbox"}, {"Title", "Tick"}}, 100000);
                      });
                    },
                    0, {}},
        HostileCase{"SettingsOfMoreThan65535Bytes",
                    [] {
                      return Catalogue([](Json& r) {
                        // With four bytes for each number field, 20000 of them need 80000 bytes,
                        // more than 65535. Initialize still succeeds without a box, because the
                        // size is computed later, by RunObjectInfos.
                        r["UK English"]["Properties"] =
                            Repeated({{"Type", "Editbox Number"}, {"Title", "N"}}, 20000);
                      });
                    },
                    0, {}},
        HostileCase{"SixtyFiveThousandFiveHundredThirtySixActions",
                    [] {
                      return Catalogue([](Json& r) {
                        // Padding goes after the catalogue's own actions, so these keep their
                        // numbers and members. 65536 is the first length a 16-bit count cannot
                        // hold; cut to 16 bits it would read as 0.
                        Json& actions = r["UK English"]["Actions"];
                        while (actions.size() < 65536) actions.push_back({{"Parameters", Json::array()}});
                      });
                    },
                    0, {}},
        HostileCase{"SeventyThousandConditions",
                    [] {
                      return Catalogue([](Json& r) {
                        Json& conditions = r["UK English"]["Conditions"];
                        // Unlike the padding actions above, these declare a text, so numbers that
                        // have no member are also called with a parameter.
                        while (conditions.size() < 70000)
                          conditions.push_back({{"Triggered", true}, {"Parameters", {{"Text"}}}});
                      });
                    },
                    0, {}},
        // Deep nesting.
        HostileCase{"DeeplyNestedAbout", [] { return Replaced("\"Tarnwick\"", Nested(200000)); }, 0, {}},
        HostileCase{"DeeplyNestedLanguageObject",
                    [] {
                      // Two levels would read {"a":{"a":1}}. The opening and closing loops must
                      // use the same count, and the last brace closes the root; the text is valid
                      // JSON, and only its depth is unusual.
                      std::string text = "//1\n{\"Identifier\":\"DEEP\",\"UK English\":";
                      for (int i = 0; i < 200000; ++i) text += "{\"a\":";
                      text += "1";
                      text += std::string(200000, '}');
                      return text + "}";
                    },
                    0, {}},
        HostileCase{"UnclosedNesting", [] { return "//1\n{\"A\":" + std::string(200000, '['); }, -1,
                    {"Tarnwick - Error parsing JSON"}},
        // Invalid UTF-8 where the frame reads texts.
        HostileCase{"InvalidUtf8InPropertyTexts",
                    [] {
                      // Three different faults in one text: an encoded surrogate, an overlong form
                      // and a continuation byte with nothing before it. The quotes around it stay
                      // intact, so the JSON structure itself is not broken.
                      return Replaced("\"Get full info on every project\"",
                                      "\"\xED\xA0\x80 lone surrogate \xC0\xAF overlong \x80\"");
                    },
                    0, {}},
        HostileCase{"InvalidUtf8InTheIdentifier", [] { return Replaced("\"TRWK\"", "\"\xFE\xFF\xC3\""); }, 0, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace frametest

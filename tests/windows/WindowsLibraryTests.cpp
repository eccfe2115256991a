// What the Windows library is as a file, and what its frame does under a
// Windows host: its export, import and resource tables, the definition from
// its resource or from a file beside it, the host's language string, and
// message boxes through the host's handler.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "WineHost.h"

namespace wine {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// The names of a table of `objdump -p`: the lines after the heading that
// match the pattern, until an empty line.
std::set<std::string> TableNames(const std::string& dump, const std::string& heading, const std::regex& line) {
  std::set<std::string> names;
  std::istringstream in(dump.substr(std::min(dump.size(), dump.find(heading))));
  std::string text;
  std::getline(in, text);
  while (std::getline(in, text) && !text.empty()) {
    std::smatch match;
    if (std::regex_search(text, match, line)) names.insert(match[1]);
  }
  return names;
}

const std::set<std::string> kExports = {
    // The host's entry points; the loader calls DllMain, the host does not.
    "Initialize", "Free", "GetInfos", "GetDependencies", "LoadObject", "UnloadObject",
    "GetRunObjectDataSize", "GetRunObjectInfos", "CreateRunObject", "DestroyRunObject", "HandleRunObject",
    "PauseRunObject", "ContinueRunObject",
    // The frame's extra exports.
    "MarrowkitSetMessageBoxHandler", "MarrowkitAceInfoCount", "MarrowkitAceInfo", "MarrowkitPropertyRecords",
    "MarrowkitConvertUtf8ToWide", "MarrowkitConvertWideToUtf8"};

// Libraries every Windows system has in its system folder.
const std::set<std::string> kSystemLibraries = {"ADVAPI32.dll", "bcrypt.dll",   "CRYPT32.dll", "KERNEL32.dll",
                                                "msvcrt.dll",   "USER32.dll",   "WS2_32.dll",  "MSWSOCK.dll",
                                                "GDI32.dll",    "ole32.dll",    "SHELL32.dll"};

TEST(WindowsLibraryFile, IsA32BitDllExportingTheHostsNamesAndImportingOnlySystemLibraries) {
  const std::string dump = Output("i686-w64-mingw32-objdump -p '" + Library().string() + "'");
  EXPECT_NE(dump.find("file format pei-i386"), std::string::npos) << dump.substr(0, 400);
  EXPECT_NE(dump.find("DLL"), std::string::npos);
  const auto exported = TableNames(dump, "[Ordinal/Name Pointer] Table", std::regex(R"(\]\s+(\S+)$)"));
  EXPECT_EQ(exported, kExports);
  std::set<std::string> libraries;
  std::smatch match;
  for (auto at = dump.cbegin(); std::regex_search(at, dump.cend(), match, std::regex(R"(DLL Name: (\S+))"));
       at = match.suffix().first)
    libraries.insert(match[1]);
  EXPECT_FALSE(libraries.empty());
  for (const std::string& library : libraries) EXPECT_EQ(kSystemLibraries.count(library), 1u) << library;
}

TEST(WindowsLibraryFile, HoldsTheDefinitionAsResourceMkdf102) {
  const std::string resources = Output("i686-w64-mingw32-windres -i '" + Library().string() + "' -O rc");
  EXPECT_NE(resources.find("102 \"MKDF\""), std::string::npos) << resources.substr(0, 400);
  EXPECT_NE(resources.find("\"\"Identifier\"\": \"\"TRWK\"\""), std::string::npos);
  EXPECT_NE(resources.find("1, \"MF2\""), std::string::npos);
  EXPECT_NE(resources.find("VERSIONINFO"), std::string::npos);
}

class WindowsFrameTest : public WindowsTest {
 protected:
  // A copy of the library alone in a folder of its own.
  std::filesystem::path LibraryCopy() {
    const auto copy = directory_ / "Tarnwick.mfx";
    std::filesystem::copy_file(Library(), copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  }
};

const char kFreshObjectScript[] = R"({"on start": [
  {"print": ["projects ", {"expr": "Projects_Count"}, ", uploads ", {"expr": "Uploads_PendingCount"}]},
  {"action": "Projects_Refresh"}],
  "on": {"OnError": [{"print": ["error: ", {"expr": "Error_Text"}, " / ", {"expr": "Error_ActionText"}]}]}})";

TEST_F(WindowsFrameTest, TheDefinitionComesFromTheResourceOrFromAFileBesideTheLibrary) {
  const auto library = LibraryCopy();
  const Outcome fromResource = Script(kFreshObjectScript, {}, library);
  EXPECT_EQ(fromResource.code, 0) << fromResource.out;
  EXPECT_EQ(fromResource.out,
            "projects 0, uploads 0\n"
            "event OnError\n"
            "error: Failed: You haven't logged in yet. / Refreshing project list\n");

  // A file beside the library is read instead, and its fault is a frame box
  // that the host's handler receives.
  std::ofstream(directory_ / "Tarnwick.json") << "{\"not\": \"minified\"}";
  const Outcome fromFile = Script(kFreshObjectScript, {}, library);
  EXPECT_NE(fromFile.out.find("box [Tarnwick - Error parsing JSON] JSON was not minified; does not start with //."),
            std::string::npos)
      << fromFile.out;
}

TEST_F(WindowsFrameTest, TheHostsLanguageStringChoosesTheDefinitionFile) {
  const auto library = LibraryCopy();
  std::filesystem::copy_file(TARNWICK_SOURCE_DIR "/definition/Tarnwick.json", directory_ / "Tarnwick.json");
  std::ofstream(directory_ / "Tarnwick.FR.json") << "{\"not\": \"minified\"}";
  // The simulator keeps no language string: the plain file serves it.
  const Outcome english = Script(kFreshObjectScript, {}, library);
  EXPECT_EQ(english.out.find("box ["), std::string::npos) << english.out;
  // A host whose string 720 says 1036 is served the French file.
  const Outcome french = Wine({Tool("language-host.exe").string(), WindowsPath(library)}, {});
  EXPECT_EQ(french.out,
            "box [Tarnwick - Error parsing JSON] JSON was not minified; does not start with //.\n"
            "initialize -1\n"
            "actions -1\n");
  std::filesystem::remove(directory_ / "Tarnwick.FR.json");
  const Outcome plain = Wine({Tool("language-host.exe").string(), WindowsPath(library)}, {});
  // As many actions as the definition declares: each of its "Member"s up to the conditions.
  std::ifstream definition(TARNWICK_SOURCE_DIR "/definition/Tarnwick.json");
  const std::string text((std::istreambuf_iterator<char>(definition)), std::istreambuf_iterator<char>());
  const std::string actions = text.substr(0, text.find("\"Conditions\""));
  int declared = 0;
  for (std::size_t at = actions.find("\"Member\""); at != std::string::npos; at = actions.find("\"Member\"", at + 1))
    ++declared;
  EXPECT_EQ(plain.out, "initialize 0\nactions " + std::to_string(declared) + "\n");
}

}  // namespace
}  // namespace wine

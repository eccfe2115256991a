// Helpers of the frame tests: every test loads its own copy of the built
// library from a temporary folder, with the definition files it needs beside
// it, so that nothing on disk reaches another test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DiagnosticExports.h"
#include "HostSimulator.h"

namespace frametest {

using Json = nlohmann::ordered_json;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object (unset: nullopt).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// A definition text: the stamp line, then the JSON.
std::string DefinitionText(const Json& root);
// The project's definition JSON (without its stamp line).
Json CatalogueDefinition();
// How many ACEs of a kind (0 actions, 1 conditions, 2 expressions) it declares.
int DeclaredCount(int kind);
// A root with one language object built from the given arrays.
Json MinimalDefinition(Json actions = Json::array(), Json conditions = Json::array(),
                       Json expressions = Json::array(), Json properties = Json::array());

// A private copy of the built library, loaded into this process.
struct LoadedCopy {
  std::unique_ptr<TempDir> dir;
  std::filesystem::path libraryPath;
  std::unique_ptr<hostsim::Library> library;

  hostsim::Library& Lib() { return *library; }
  template <typename Fn>
  Fn Export(const char* name) {
    void* symbol = library->Symbol(name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }
};

// Copies the library as `libraryName` into a new temporary folder, writes the
// files (name relative to the folder -> bytes) and loads the copy (DllMain,
// not Initialize).
LoadedCopy LoadCopy(const std::map<std::string, std::string>& files = {},
                    const std::string& libraryName = "Tarnwick.mfx");
// LoadCopy with one definition file "Tarnwick.json" beside the library, then Initialize.
LoadedCopy LoadWithDefinition(const Json& root);

// The AceInfo words of a record (kind 0 actions, 1 conditions, 2 expressions).
std::vector<std::uint16_t> AceInfoWords(LoadedCopy& copy, int kind, int index);
int AceInfoCount(LoadedCopy& copy, int kind);

struct Box {
  std::string title;
  std::string text;
  int icon;
  bool operator==(const Box& other) const {
    return title == other.title && text == other.text && icon == other.icon;
  }
};
std::ostream& operator<<(std::ostream& out, const Box& box);
std::vector<Box> Boxes(hostsim::Library& library);
// The boxes that name declarations disagreeing with their members (one per
// number, when the definition is read) have this title.
constexpr char kBindBoxTitle[] = "Marrowkit - Bind() error";
// The other boxes: what a definition's reading reports about the definition itself.
std::vector<Box> BoxesApartFromBind(hostsim::Library& library);

std::string Utf8(const char16_t* text);

}  // namespace frametest

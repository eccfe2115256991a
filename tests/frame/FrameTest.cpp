#include "FrameTest.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace frametest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "marrowkit-frame-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable buffer,
  // and it then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The library copy stays mapped after its file is removed.
TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change below, because setenv may invalidate the pointer getenv gave. An
  // empty previous_ means the variable was unset, which differs from set to an empty text.
  if (const char* old = getenv(name)) previous_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // A failed open leaves the stream in a failed state too, so this one check covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string DefinitionText(const Json& root) { return "//1\n" + root.dump(); }

Json CatalogueDefinition() {
  std::ifstream in(TARNWICK_DEFINITION_FILE);
  std::string stamp;
  // The stamp line is not JSON and the parser would reject it, so it is taken off the stream
  // first.
  std::getline(in, stamp);
  return Json::parse(in);
}

int DeclaredCount(int kind) {
  static const Json definition = CatalogueDefinition();
  const char* const arrays[] = {"Actions", "Conditions", "Expressions"};
  return static_cast<int>(definition.back().at(arrays[kind]).size());
}

Json MinimalDefinition(Json actions, Json conditions, Json expressions, Json properties) {
  Json language = Json::object();
  language["About"] = {{"Name", "Probe"}};
  language["Actions"] = std::move(actions);
  language["Conditions"] = std::move(conditions);
  language["Expressions"] = std::move(expressions);
  language["Properties"] = std::move(properties);
  Json root = Json::object();
  root["Identifier"] = "PRBE";
  root["Dependencies"] = "";
  root["UK English"] = std::move(language);
  return root;
}

LoadedCopy LoadCopy(const std::map<std::string, std::string>& files,
                    const std::string& libraryName) {
  LoadedCopy copy;
  copy.dir = std::make_unique<TempDir>();
  copy.libraryPath = copy.dir->Path() / libraryName;
  std::filesystem::copy_file(TARNWICK_LIBRARY, copy.libraryPath);
  for (const auto& [name, bytes] : files) WriteFile(copy.dir->Path() / name, bytes);
  copy.library = std::make_unique<hostsim::Library>(copy.libraryPath);
  return copy;
}

LoadedCopy LoadWithDefinition(const Json& root) {
  LoadedCopy copy = LoadCopy({{"Tarnwick.json", DefinitionText(root)}});
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a failure the
  // caller still gets the copy.
  EXPECT_EQ(copy.Lib().Initialize(), 0);
  return copy;
}

std::vector<std::uint16_t> AceInfoWords(LoadedCopy& copy, int kind, int index) {
  auto read = copy.Export<MarrowkitAceInfoFn>("MarrowkitAceInfo");
  // The first call has no buffer and only asks for the length; the second fills a vector of that
  // size. A negative answer becomes an empty vector.
  const std::int32_t count = read(kind, index, nullptr, 0);
  if (count < 0) return {};
  std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
  read(kind, index, words.data(), count);
  return words;
}

int AceInfoCount(LoadedCopy& copy, int kind) {
  return copy.Export<MarrowkitAceInfoCountFn>("MarrowkitAceInfoCount")(kind);
}

std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << "[" << box.title << "] " << box.text << " (icon " << box.icon << ")";
}

std::vector<Box> Boxes(hostsim::Library& library) {
  std::vector<Box> boxes;
  for (const hostsim::MessageBox& box : library.MessageBoxes()) {
    boxes.push_back(Box{hostsim::Narrow(box.title), hostsim::Narrow(box.text), box.icon});
  }
  return boxes;
}

std::vector<Box> BoxesApartFromBind(hostsim::Library& library) {
  std::vector<Box> boxes;
  for (Box& box : Boxes(library))
    if (box.title != kBindBoxTitle) boxes.push_back(std::move(box));
  return boxes;
}

std::string Utf8(const char16_t* text) {
  // A null text becomes a visible marker, so a comparison fails with a message instead of reading
  // through null.
  if (text == nullptr) return "<null>";
  return hostsim::Narrow(std::u16string_view(text));
}

}  // namespace frametest

// What the built libraries offer a host process: their dynamic symbol tables
// hold the host's entry points and the frame's documented extra exports and
// nothing else (no template instance, typeinfo or vtable of the headers they
// were built with, which would interpose between plug-ins), the test library
// adds only its seams, and once loaded a library stays mapped.
#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "FrameTest.h"

namespace frametest {
namespace {

const std::set<std::string> kDocumentedExports = {
    // The host's entry points.
    "DllMain", "Initialize", "Free", "GetInfos", "GetDependencies", "LoadObject", "UnloadObject",
    "GetRunObjectDataSize", "GetRunObjectInfos", "CreateRunObject", "DestroyRunObject",
    "HandleRunObject", "PauseRunObject", "ContinueRunObject",
    // The frame's extra exports (DiagnosticExports.h).
    "MarrowkitSetMessageBoxHandler", "MarrowkitAceInfoCount", "MarrowkitAceInfo",
    "MarrowkitPropertyRecords", "MarrowkitConvertUtf8ToWide", "MarrowkitConvertWideToUtf8"};

struct DynamicTable {
  std::set<std::string> defined;  // exported names this file defines
  bool hasFlags1 = false;
  std::uint64_t flags1 = 0;
};

template <typename T>
T At(const std::string& file, std::uint64_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw std::runtime_error("ELF record past the end of the file");
  }
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::string NameAt(const std::string& file, const std::uint64_t table, const std::uint64_t size,
                   const std::uint64_t index) {
  if (index >= size || table + size > file.size()) throw std::runtime_error("name past its table");
  const char* start = file.data() + table + index;
  return std::string(start, strnlen(start, size - index));
}

// Reads the section headers, then the dynamic symbol table with its names and
// the dynamic section: the same file layout in both classes, fields of the
// class's widths.
template <typename Ehdr, typename Shdr, typename Sym, typename Dyn>
DynamicTable ReadTable(const std::string& file) {
  const auto header = At<Ehdr>(file, 0);
  if (header.e_shentsize != sizeof(Shdr)) throw std::runtime_error("unexpected section header size");
  auto section = [&](std::uint64_t index) {
    if (index >= header.e_shnum) throw std::runtime_error("section index out of range");
    return At<Shdr>(file, header.e_shoff + index * sizeof(Shdr));
  };
  DynamicTable table;
  bool sawSymbols = false;
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const Shdr current = section(i);
    if (current.sh_type == SHT_DYNSYM) {
      sawSymbols = true;
      const Shdr names = section(current.sh_link);
      for (std::uint64_t at = 0; at + sizeof(Sym) <= current.sh_size; at += sizeof(Sym)) {
        const auto symbol = At<Sym>(file, current.sh_offset + at);
        const unsigned binding = symbol.st_info >> 4;
        if (symbol.st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
        table.defined.insert(NameAt(file, names.sh_offset, names.sh_size, symbol.st_name));
      }
    } else if (current.sh_type == SHT_DYNAMIC) {
      for (std::uint64_t at = 0; at + sizeof(Dyn) <= current.sh_size; at += sizeof(Dyn)) {
        const auto entry = At<Dyn>(file, current.sh_offset + at);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_FLAGS_1) {
          table.hasFlags1 = true;
          table.flags1 = entry.d_un.d_val;
        }
      }
    }
  }
  if (!sawSymbols) throw std::runtime_error("no dynamic symbol table");
  return table;
}

DynamicTable ReadTable(const std::filesystem::path& path) {
  const std::string file = ReadFile(path);
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error(path.string() + " is not an ELF file");
  }
  switch (file[EI_CLASS]) {
    case ELFCLASS32:
      return ReadTable<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(file);
    case ELFCLASS64:
      return ReadTable<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(file);
    default:
      throw std::runtime_error(path.string() + " has an unknown ELF class");
  }
}

bool IsSeam(const std::string& name) { return name.rfind("TarnwickTest", 0) == 0; }

TEST(ExportTableTest, LibrariesExportExactlyTheirDocumentedNames) {
  struct Case {
    const char* path;
    bool withSeams;
  };
  for (const Case& library : {Case{TARNWICK_LIBRARY, false}, Case{TARNWICK_SEAMS_LIBRARY, true}}) {
    SCOPED_TRACE(library.path);
    const DynamicTable table = ReadTable(library.path);
    std::string unexpected, missing;
    bool sawSeam = false;
    for (const std::string& name : table.defined) {
      if (IsSeam(name)) {
        sawSeam = true;
      } else if (kDocumentedExports.count(name) == 0) {
        unexpected += " " + name;
      }
    }
    for (const std::string& name : kDocumentedExports) {
      if (table.defined.count(name) == 0) missing += " " + name;
    }
    EXPECT_EQ(unexpected, "") << "exported beyond the documented names";
    EXPECT_EQ(missing, "") << "documented names not exported";
    EXPECT_EQ(sawSeam, library.withSeams) << "test seams";
    // Worker threads of the library (its own pool, the HTTP client's) may run
    // its code after the host's last dlclose: the library must stay mapped.
    EXPECT_TRUE(table.hasFlags1 && (table.flags1 & DF_1_NODELETE) != 0)
        << "DT_FLAGS_1 lacks DF_1_NODELETE";
  }
}

TEST(ExportTableTest, LibraryStaysMappedAfterTheHostClosesIt) {
  TempDir dir;
  const std::filesystem::path copy = dir.Path() / "Tarnwick.mfx";
  std::filesystem::copy_file(TARNWICK_LIBRARY, copy);
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  ASSERT_EQ(dlclose(handle), 0);
  void* again = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr) << "the library was unmapped by its last dlclose";
  if (again != nullptr) dlclose(again);
}

}  // namespace
}  // namespace frametest

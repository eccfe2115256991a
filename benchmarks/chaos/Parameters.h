// Parameters for the random host's calls: for each parameter a value that
// makes sense for it (a listed project's name, a valid new bucket name, the
// key file of an account) or a hostile one of its declared type (empty, very
// long, non-ASCII, unpaired surrogates, names that break the rules, negative
// and huge integers, missing paths and folders).
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Aces.h"

namespace chaos {

// What the service was set up with, so that sensible values can be made.
struct World {
  struct Account {
    std::u16string email;
    std::filesystem::path keyFile;
  };
  std::vector<Account> accounts;
  std::vector<std::u16string> projectNames, projectIds, projectNumbers;
  std::filesystem::path workDirectory;   // the current directory; relative paths land here
  std::vector<std::filesystem::path> uploadFiles;  // existing files worth uploading
  std::filesystem::path downloadDirectory;
};

class ParameterMaker {
 public:
  ParameterMaker(World world, std::mt19937_64& random);

  std::vector<hostsim::Param> For(const Ace& ace);
  // Names the model answered (E8, E9, E15): later calls reuse them.
  void LearnBucket(const std::u16string& name, const std::u16string& id);
  void LearnObject(const std::u16string& name);
  // Every path handed out as a download destination.
  const std::set<std::filesystem::path>& DownloadPaths() const { return downloadPaths_; }

  std::u16string HostileText();
  std::int32_t HostileInteger();

 private:
  enum class Role;
  std::vector<Role> RolesOf(const Ace& ace) const;
  hostsim::Param Sensible(Role role, const World::Account& account);
  hostsim::Param Hostile(ParamType type, Role role);
  std::u16string HostilePath(Role role);
  std::u16string RandomText(std::size_t length);
  std::u16string Prefix(const std::u16string& text);
  std::u16string ChangeCase(std::u16string text);
  template <typename T>
  const T& Pick(const std::vector<T>& from);
  bool Chance(double p);

  World world_;
  std::mt19937_64& random_;
  std::vector<std::u16string> bucketNames_, bucketIds_, objectNames_;
  std::set<std::filesystem::path> downloadPaths_;
};

// A short printable form of a parameter for the journal.
std::string Describe(const hostsim::Param& param);

}  // namespace chaos

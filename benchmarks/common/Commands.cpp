#include "Commands.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace bench {

void RunQuietly(const std::string& command) {
  if (std::system((command + " > /dev/null").c_str()) != 0) throw std::runtime_error(command);
}

std::string QueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) out.push_back(ch);
    else out += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  }
  return out;
}

std::string CommandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::string output;
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  // A command of thousands of URLs or a long assertion is cut: its start names it.
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command.substr(0, 300));
  return output;
}

std::string CurlCommand(const std::string& caFile, const std::string& token, const std::string& arguments) {
  // --no-progress-meter: -s alone leaves the meter of --parallel on.
  std::string command = "curl -sS --no-progress-meter --fail --cacert '" + caFile + "' ";
  if (!token.empty()) command += "-H 'Authorization: Bearer " + token + "' ";
  return command + arguments;
}

}  // namespace bench

// Shell commands of the benchmarks: seeding the service with its own program,
// and curl, the comparison for the extension's and the service's figures.
#pragma once

#include <string>

namespace bench {

// Runs the command with its output discarded; throws when it fails.
void RunQuietly(const std::string& command);

// Runs the command and returns its standard output; throws when it fails.
std::string CommandOutput(const std::string& command);

// A query value percent-encoded: the service's page tokens hold '+', '/' and '='.
std::string QueryValue(const std::string& value);

// A curl command line that trusts the service's CA, fails on HTTP errors and
// sends the bearer token (none when empty), followed by the arguments.
std::string CurlCommand(const std::string& caFile, const std::string& token, const std::string& arguments);

}  // namespace bench

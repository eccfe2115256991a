// tarnwick-storage: runs the local storage service and adds accounts,
// projects and buckets to its data directory.
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <pthread.h>

#include "LocalStorageService.h"

namespace {

const char* const kUsage =
    "usage:\n"
    "  tarnwick-storage serve --data DIR [--port N (8443; 0 picks a free one)] [--bind 127.0.0.1]\n"
    "                         [--extra-audience AUD[,AUD...] (token audiences accepted besides its own)]\n"
    "  tarnwick-storage add-account --data DIR --email E --projects id1,id2 --key-file PATH\n"
    "                               [--password P] [--read-only]\n"
    "                               [--key-format pkcs12|json (the key file's form; pkcs12)]\n"
    "  tarnwick-storage add-project --data DIR --id ID --number DIGITS --name NAME\n"
    "  tarnwick-storage add-bucket --data DIR --project ID --name NAME\n"
    "  tarnwick-storage token --data DIR --email E [--read-only]\n";

struct Arguments {
  std::map<std::string, std::string> values;
  bool readOnly = false;
  // The fallback stands in only for an absent option: one given as an empty text comes back empty.
  std::string Get(const std::string& name, const std::string& fallback = {}) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  // Stricter than Get: an empty value counts as missing.
  std::string Require(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) throw std::invalid_argument("missing --" + name);
    return it->second;
  }
};

Arguments Parse(int argc, char** argv, std::initializer_list<const char*> allowed) {
  Arguments arguments;
  // Words 0 and 1 are the program and the command, so options start at 2.
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    // The one option without a value; it is handled before the allowed list, which therefore need
    // not name it.
    if (word == "--read-only") {
      arguments.readOnly = true;
      continue;
    }
    if (word.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument " + word);
    word = word.substr(2);
    bool known = false;
    for (const char* name : allowed) known |= word == name;
    if (!known) throw std::invalid_argument("unknown option --" + word);
    if (i + 1 >= argc) throw std::invalid_argument("--" + word + " needs a value");
    // The next word is taken as the value even if it begins with "--", and the increment keeps it
    // from being read as an option. A repeated option keeps its last value.
    arguments.values[word] = argv[++i];
  }
  return arguments;
}

// Empty items are dropped and spaces are kept: "a,,b," gives "a" and "b", while "a, b" gives "a"
// and " b".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // After a trailing comma start equals the size, which substr still accepts; it yields an empty
  // item and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

int Serve(const Arguments& arguments) {
  storage::ServiceOptions options;
  options.dataDirectory = arguments.Require("data");
  options.bindAddress = arguments.Get("bind", "127.0.0.1");
  const std::string port = arguments.Get("port", "8443");
  // The digit and length tests run before std::stoi, so it sees at most 99999 and can neither
  // overflow nor meet a sign. "65536" passes those two and fails the range test.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535)
    throw std::invalid_argument("--port must be a number from 0 to 65535");
  options.port = std::stoi(port);
  options.extraAudiences = SplitList(arguments.Get("extra-audience"));

  // Signals are taken by sigwait below; the server threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This has to come before Start(): a thread created with the signals unblocked could receive
  // SIGINT and end the process without Stop(). A signal that arrives during start-up stays pending
  // until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  storage::LocalStorageService service(options);
  service.Start();
  // std::endl flushes, so a parent process reading a pipe learns the origin, with the port really
  // chosen, before this thread blocks.
  std::cout << "ca: " << service.CaFile().string() << "\n"
            << "origin: " << service.Origin() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  service.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve") return Serve(Parse(argc, argv, {"data", "port", "bind", "extra-audience"}));
    if (command == "add-account") {
      const auto arguments =
          Parse(argc, argv, {"data", "email", "projects", "key-file", "password", "key-format"});
      storage::ServiceOptions options;
      options.dataDirectory = arguments.Require("data");
      storage::LocalStorageService service(options);
      storage::AccountOptions account;
      account.email = arguments.Require("email");
      account.projectIds = SplitList(arguments.Get("projects"));
      account.keyFile = arguments.Require("key-file");
      account.password = arguments.Get("password", account.password);
      account.readOnly = arguments.readOnly;
      const std::string form = arguments.Get("key-format", "pkcs12");
      if (form != "pkcs12" && form != "json") throw std::invalid_argument("--key-format must be pkcs12 or json");
      if (form == "json") account.keyFileForm = storage::AccountOptions::KeyFileForm::Json;
      service.AddServiceAccount(account);
      std::cout << "account " << account.email << " added; key file " << account.keyFile.string() << "\n";
      return 0;
    }
    if (command == "add-project") {
      const auto arguments = Parse(argc, argv, {"data", "id", "number", "name"});
      storage::ServiceOptions options;
      options.dataDirectory = arguments.Require("data");
      storage::LocalStorageService service(options);
      service.AddProject(arguments.Require("id"), arguments.Require("number"), arguments.Get("name"));
      std::cout << "project " << arguments.Require("id") << " added\n";
      return 0;
    }
    if (command == "add-bucket") {
      const auto arguments = Parse(argc, argv, {"data", "project", "name"});
      storage::ServiceOptions options;
      options.dataDirectory = arguments.Require("data");
      storage::LocalStorageService service(options);
      service.AddBucket(arguments.Require("project"), arguments.Require("name"));
      std::cout << "bucket " << arguments.Require("name") << " added\n";
      return 0;
    }
    if (command == "token") {
      const auto arguments = Parse(argc, argv, {"data", "email"});
      storage::ServiceOptions options;
      options.dataDirectory = arguments.Require("data");
      storage::LocalStorageService service(options);
      std::cout << service.IssueAccessToken(arguments.Require("email"), arguments.readOnly) << "\n";
      return 0;
    }
    std::cerr << kUsage;
    return 2;
  } catch (const std::invalid_argument& error) {
    std::cerr << "tarnwick-storage: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "tarnwick-storage: " << error.what() << "\n";
    return 1;
  }
}

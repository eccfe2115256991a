// tarnwick-run as a command: event scripts against the small extension
// library, their output lines and exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The code stays -1 unless the command exits normally, so it can't be confused with a real exit
// code.
struct Result {
  int code = -1;
  std::string out;
};

// Runs one script through the shell and returns its standard output and exit code. The options
// follow the default ones, which lets a case name another --library; both they and the environment
// are pasted in unquoted, so the shell splits them into words.
Result RunScript(const std::string& script, const std::string& options = "", const std::string& environment = "") {
  static int serial = 0;
  // The process number and the serial keep script files apart, both between test programs and
  // between calls in one of them.
  auto path = std::filesystem::temp_directory_path() /
              ("hostsim-script-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".json");
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the command reads it.
  std::ofstream(path) << script;
  // Standard error is discarded, so the tests can compare only what the program prints to standard
  // output.
  std::string command = "env " + environment + " " TARNWICK_RUN " --library " FAKE_LIBRARY
                        " --definition " FAKE_DEFINITION " --quiet 100 " + options + " " + path.string() +
                        " 2>/dev/null";
  Result result;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status, whose exit code is meaningful only after WIFEXITED.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(path);
  return result;
}

TEST(TarnwickRun, RunsStepsAndEvents) {
  // The second checkbox alone gives settings 2, the sum 40 + 2 gives the 42 after "alpha/", and
  // half of 5 is 2.5. No wait follows the last action, yet its error event is expected, so the
  // program must go on handling events after the final step.
  Result r = RunScript(R"({
    "properties": {"Second box": true},
    "on start": [
      {"print": ["settings ", {"expr": "Fake_Settings"}]},
      {"action": "Fake_Remember", "args": ["${HOSTSIM_NAME}", {"expr": "Fake_Sum", "args": [40, 2]}]},
      {"set": "kept", "to": {"concat": [{"expr": "Fake_Remembered"}, "/", {"expr": "Fake_Number"}]}},
      {"print": [{"var": "kept"}, " half ", {"expr": "Fake_Half", "args": [5]}]},
      {"if": {"condition": "Fake_Equal", "args": [1, 1]}, "then": [{"print": "equal"}], "else": [{"print": "differ"}]},
      {"if": {"not": {"equal": [{"var": "kept"}, "x"]}}, "then": [{"print": "not x"}]},
      {"action": "Fake_ShowBox", "args": ["Title", "one\ntwo"]},
      {"action": "Fake_QueueEvents", "args": [2, 0]},
      {"wait": "OnTick"},
      {"wait": "idle"},
      {"action": "Fake_QueueError", "args": ["broken"]}
    ],
    "on": {
      "OnTick": [{"print": "tick"}],
      "OnError": [{"print": ["error: ", {"expr": "Error_Text"}]}]
    }
  })", "", "HOSTSIM_NAME=alpha");
  EXPECT_EQ(r.code, 0) << r.out;
  // The box text holds a real line break, printed as a backslash and an n so that each box stays
  // on one output line.
  EXPECT_EQ(r.out,
            "settings 2\n"
            "alpha/42 half 2.5\n"
            "equal\n"
            "not x\n"
            "box [Title] one\\ntwo\n"
            "event OnTick\n"
            "tick\n"
            "event OnTick\n"
            "tick\n"
            "event OnError\n"
            "error: broken\n");
}

// A condition triggered since the previous wait, here inside the action
// itself, has already happened: the wait returns at once.
TEST(TarnwickRun, AWaitForWhatAlreadyHappenedReturnsAtOnce) {
  // Argument 1 is OnTick. The first event line comes before "triggered" because the handler runs
  // inside the action. The second tick arrives during the idle wait and the third inside the last
  // action, so neither OnTick wait has anything left to wait for.
  Result r = RunScript(R"({"on start": [
      {"action": "Fake_Trigger", "args": [1]},
      {"print": "triggered"},
      {"wait": "OnTick"},
      {"action": "Fake_QueueEvents", "args": [1, 0]},
      {"wait": "idle"},
      {"action": "Fake_Trigger", "args": [1]},
      {"wait": "OnTick"},
      {"print": "done"}
    ]})", "--timeout 0.5");
  // A wait that missed the earlier trigger would run into the 0.5 second limit and end with code 2
  // instead of 0.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "event OnTick\ntriggered\nevent OnTick\nevent OnTick\ndone\n");
}

// The peak resident memory of tarnwick-run running the script (its output
// dropped), read from the running process until it ends: the figure of its
// own image, not of the process it was forked from.
long RunnerPeakKiB(const std::string& script) {
  const auto path = std::filesystem::temp_directory_path() / ("hostsim-peak-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << script;
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(TARNWICK_RUN, TARNWICK_RUN, "--library", FAKE_LIBRARY, "--definition", FAKE_DEFINITION, "--quiet", "100",
            "--timeout", "300", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  long peak = 0;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    std::ifstream in("/proc/" + std::to_string(child) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::stol(line.substr(6)));
    ::usleep(10000);
  }
  std::filesystem::remove(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return peak;
}

// A script that loops without a wait keeps a flat footprint: what a wait may
// still need is each condition once, not each trigger. The frames' OnTick
// events are queued at once, and each triggers OnNever (which answers false,
// so no event runs) a hundred times; the peak of a run of 800,000 triggers is
// that of one of 40,000 (4 bytes a trigger, twice, would be some 6 MiB more).
TEST(TarnwickRun, ALongLoopWithoutWaitsKeepsAFlatFootprint) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's quarantine keeps freed memory resident";
#endif
  std::string triggers;
  for (int i = 0; i < 100; ++i) triggers += std::string(i == 0 ? "" : ",") + R"({"action": "Fake_Trigger", "args": [3]})";
  const auto script = [&](int frames) {
    return R"({"on start": [{"action": "Fake_QueueEvents", "args": [)" + std::to_string(frames) +
           R"(, 0]}], "on": {"OnTick": [)" + triggers + "]}}";
  };
  const long small = RunnerPeakKiB(script(400));
  const long large = RunnerPeakKiB(script(8000));
  EXPECT_GT(small, 0);
  EXPECT_LT(large - small, 1024) << small << " KiB, then " << large << " KiB";
}

// Code 1 stands for an error event without a handler, 2 for the time limit, 3 for a script that
// can't be carried out and 4 for a library that can't be loaded. Code 3 can also come up midway:
// the wait inside a handler is refused after its event line was printed.
TEST(TarnwickRun, ExitCodesTellWhatWentWrong) {
  struct Case {
    const char* script;
    const char* options;
    int code;
    const char* output;  // expected to appear in standard output
  } cases[] = {
      {R"({"on start": [{"action": "Fake_QueueError", "args": ["nobody listens"]}]})", "", 1,
       "event OnError\nunhandled OnError nobody listens\n"},
      {R"({"on start": [{"wait": "OnNever"}]})", "--timeout 0.3", 2,
       "\"on start\" step 1: the wait for OnNever ended by the time limit; OnNever was not triggered since the "
       "previous wait (or the start)\ntime limit reached\n"},
      {R"({"on start": [{"action": "Fake_QueueError", "args": ["x"]}, {"wait": "OnNever"}]})", "--timeout 0.3", 2,
       "not triggered since the previous wait (or the start); triggered while it waited: OnError\n"},
      {R"({"on start": [{"action": "Fake_Trigger", "args": [1]}, {"wait": "OnTick"}, {"wait": "OnTick"}]})",
       "--timeout 0.3", 2,
       "event OnTick\n\"on start\" step 3: the wait for OnTick ended by the time limit; OnTick was triggered "
       "before the previous wait ended, not since\ntime limit reached\n"},
      {R"({"on start": [{"wait": "Fake_Equal"}]})", "", 3, ""},
      {R"({"on start": [{"action": "Fake_Missing"}]})", "", 3, ""},
      {R"({"on start": [{"action": "Fake_Remember", "args": [1, 2]}]})", "", 3, ""},
      {R"({"on start": [{"action": "Fake_Remember", "args": ["x"]}]})", "", 3, ""},
      {R"({"on start": [{"print": "${HOSTSIM_UNSET_VARIABLE}"}]})", "", 3, ""},
      {R"({"properties": {"No such box": true}})", "", 3, ""},
      {R"({"on": {"OnTick": [{"wait": "idle"}]}, "on start": [{"action": "Fake_Trigger", "args": [1]}]})", "", 3,
       "event OnTick\n"},
      {R"({"on start": [)", "", 3, ""},
      {R"({})", "--library /nonexistent/None.mfx", 4, ""},
  };
  for (const Case& c : cases) {
    Result r = RunScript(c.script, c.options);
    EXPECT_EQ(r.code, c.code) << c.script << "\n" << r.out;
    // The expected text may stand anywhere in the output, so a case can quote just the part that
    // matters.
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.script << "\n" << r.out;
  }
}

}  // namespace

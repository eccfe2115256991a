// The random-sequence host: several instances of the object, driven with
// random calls of every number of the definition, random calls from inside the events they
// trigger, and DestroyRunObject at random moments, while the service's fault
// rules change. The model's invariants are read after every handle call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Aces.h"
#include "FaultPlan.h"
#include "HostSimulator.h"
#include "Invariants.h"
#include "Journal.h"
#include "Parameters.h"

namespace chaos {

struct RunLimits {
  std::uint64_t calls = 20000;
  std::chrono::seconds time{0};  // 0: no time limit
  int instances = 3;
  std::uint64_t settleEvery = 4000;  // calls between two points where everything must go idle
  std::chrono::seconds settleLimit{60};
};

struct Counts {
  std::uint64_t calls = 0, nestedCalls = 0, actions = 0, conditions = 0, expressions = 0;
  std::uint64_t eventsBy[32] = {};  // by condition number
  std::uint64_t handleCalls = 0, events = 0, errorEvents = 0, messageBoxes = 0;
  std::uint64_t instancesCreated = 0, destroyed = 0, destroyedInEvents = 0, settles = 0;
};

class ChaosHost {
 public:
  ChaosHost(hostsim::Library& library, const AceTable& aces, ParameterMaker& parameters,
            FaultPlan& faults, Journal& journal, std::mt19937_64& random, RunLimits limits);
  ~ChaosHost();

  // Runs until the call count or the time limit is reached; then drains
  // every instance, checks that uploads went to 0, and destroys them all.
  void Run();
  // Called at every periodic idle point, with no fault rules in effect.
  void OnIdle(std::function<void(const Counts&)> observer) { onIdle_ = std::move(observer); }
  const Counts& Totals() const { return counts_; }
  const Invariants& Checks() const { return invariants_; }
  // The error texts delivered, with how often ("description: message").
  const std::map<std::string, std::uint64_t>& Errors() const { return errors_; }
  const std::vector<std::string>& Broken() const { return broken_; }
  std::uint64_t BrokenCount() const { return brokenCount_; }

 private:
  struct Slot {
    std::unique_ptr<hostsim::Instance> instance;
    int serial = 0;
    bool gone = false;  // destroyed; replaced at the next top-level step
    ModelView view;     // as last checked
  };

  void AddInstance();
  void ReplaceGone(bool addNew = true);
  void Step();
  const Ace& Choose(const Slot& slot);
  void RandomCall(Slot& slot, bool nested);
  void OnEvent(Slot& slot, int condition);
  void DestroyNow(Slot& slot, bool inEvent);
  void Frame();
  void HandleAndCheck(Slot& slot);
  void CheckModel(Slot& slot, const char* when);
  void Settle(const char* when);
  void Break(const std::string& what);
  void WatchMessageBoxes();
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  hostsim::Library& library_;
  const AceTable& aces_;
  ParameterMaker& parameters_;
  FaultPlan& faults_;
  Journal& journal_;
  std::mt19937_64& random_;
  RunLimits limits_;
  Invariants invariants_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int nextSerial_ = 0;
  bool settling_ = false;  // events make no calls while the run waits for idle
  std::atomic<int> offThreadBoxes_{0};
  std::function<void(const Counts&)> onIdle_;
  int depth_ = 0;          // nesting of calls made from inside events
  int nestedBudget_ = 0;   // calls still allowed inside the current top-level call
  Counts counts_;
  std::map<std::string, std::uint64_t> errors_;
  std::vector<std::string> broken_;  // the first violations, in order
  std::uint64_t brokenCount_ = 0;
};

}  // namespace chaos

/*
 * Drives several instances with random calls under changing faults and records every invariant
 * found broken. Run repeats Step: one random call on one slot, a check of its model, then a frame
 * of handle calls and a look at the message boxes. Events arrive inside those calls through
 * OnEvent, which may make further calls or destroy an instance; a destroyed one is only marked
 * gone, and ReplaceGone frees it later, between calls. CheckModel leaves in the slot the view from
 * which Choose picks the next call. Settle ends the faults and waits until the instances are idle.
 */
#include "ChaosHost.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

namespace chaos {

namespace {

constexpr int kMaxDepth = 3;             // events inside calls made from events
constexpr int kNestedCallsPerStep = 40;  // calls from events per top-level call or handle call
// Limits the texts kept in broken_ only; brokenCount_ and the journal go on past it.
constexpr std::size_t kKeptViolations = 50;

// What may be triggered: the conditions some source raises. C10, C11, C12
// and C15 are declared triggered but have none; C7 to C9 and C14 are tested.
const std::set<int> kTriggeredBySomething = {0, 1, 2, 3, 4, 5, 6, 13, 16, 17};

// The one title WatchMessageBoxes accepts; a box with another title breaks an invariant.
const char16_t kOutdatedActionBoxTitle[] = u"Tarnwick ext error";

}  // namespace

ChaosHost::ChaosHost(hostsim::Library& library, const AceTable& aces, ParameterMaker& parameters,
                     FaultPlan& faults, Journal& journal, std::mt19937_64& random, RunLimits limits)
    : library_(library),
      aces_(aces),
      parameters_(parameters),
      faults_(faults),
      journal_(journal),
      random_(random),
      limits_(limits),
      invariants_(aces) {
  // The constructing thread counts as the host's thread, so Run has to be called on the same one.
  const std::thread::id hostThread = std::this_thread::get_id();
  library_.OnMessageBox([this, hostThread](const hostsim::MessageBox& box) {
    // Shown on the host's thread, or counted as broken by WatchMessageBoxes.
    if (std::this_thread::get_id() != hostThread) offThreadBoxes_.fetch_add(1);
    (void)box;
  });
}

// The handler captures this, and the library is only referenced here and may live on, so the
// handler has to go first.
ChaosHost::~ChaosHost() { library_.OnMessageBox(nullptr); }

// Records a violation and returns, so the run goes on after it. Only the first one dumps the
// journal, whose latest entries then still show what led to it.
void ChaosHost::Break(const std::string& what) {
  ++brokenCount_;
  journal_.Note("BROKEN: " + what);
  if (brokenCount_ == 1) {
    // The calls that led there, while they are still in the journal.
    std::fflush(stdout);
    // Written straight to descriptor 1, past stdio's buffer; the flush before it keeps earlier
    // output in front.
    const std::string head = "chaos: first broken invariant; the calls before it, oldest first:\n";
    ssize_t ignored = ::write(1, head.data(), head.size());
    (void)ignored;
    journal_.Dump(1);
  }
  if (broken_.size() < kKeptViolations) broken_.push_back(what);
}

void ChaosHost::AddInstance() {
  auto slot = std::make_unique<Slot>();
  slot->serial = ++nextSerial_;
  const auto bits = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 3)(random_));
  journal_.Note("#" + std::to_string(slot->serial) + " created, checkbox bits " + std::to_string(bits));
  slot->instance = std::make_unique<hostsim::Instance>(library_, bits);
  // The handlers keep this pointer. It stays valid when slots_ grows or is compacted, because the
  // vector moves the unique_ptrs and not the slots.
  Slot* raw = slot.get();
  raw->instance->OnEveryTrigger([this, raw](int condition) {
    if (kTriggeredBySomething.count(condition) == 0)
      Break("#" + std::to_string(raw->serial) + " C" + std::to_string(condition) + " was triggered");
  });
  for (const Ace& ace : aces_.All())
    if (ace.kind == hostsim::AceKind::Condition && ace.triggered)
      raw->instance->On(ace.number, [this, raw, number = ace.number] { OnEvent(*raw, number); });
  ++counts_.instancesCreated;
  slots_.push_back(std::move(slot));
}

// Must run outside events and calls, since it frees slots that callers further up the stack may
// still refer to. With 4 slots of which 1 is gone, 3 remain after the erase and, with addNew, 1 is
// created.
void ChaosHost::ReplaceGone(bool addNew) {
  for (auto& slot : slots_) {
    if (!slot->gone) continue;
    // Looked at once per instance, just before it is freed, so that its whole life is covered.
    if (slot->instance->WrongThreadCalls() != 0)
      Break("#" + std::to_string(slot->serial) + " called host-only routines from worker threads");
    slot.reset();
  }
  const auto before = slots_.size();
  slots_.erase(std::remove(slots_.begin(), slots_.end(), nullptr), slots_.end());
  for (auto i = slots_.size(); addNew && i < before; ++i) AddInstance();
}

void ChaosHost::DestroyNow(Slot& slot, bool inEvent) {
  // Inside an event a host may free the object at once or at the end of the
  // frame; both happen.
  const bool atOnce = inEvent && Chance(0.5);
  journal_.Note("#" + std::to_string(slot.serial) +
                (atOnce ? " destroyed at once inside an event" : inEvent ? " destroyed inside an event" : " destroyed"));
  if (atOnce)
    slot.instance->DestroyAtOnce();
  else
    slot.instance->Destroy();
  // Only a mark: the slot stays in slots_, as a RandomCall or HandleAndCheck on the stack may
  // still be using it.
  slot.gone = true;
  ++counts_.destroyed;
  if (inEvent) ++counts_.destroyedInEvents;
}

// Half the calls take any number of the definition; the other half one that goes a
// step deeper from what the instance last showed (log in, list, select,
// then work on the selection), so that the calls also reach the members that
// need a whole chain of earlier calls.
const Ace& ChaosHost::Choose(const Slot& slot) {
  const auto& all = aces_.All();
  auto any = [&]() -> const Ace& {
    return all[std::uniform_int_distribution<std::size_t>(0, all.size() - 1)(random_)];
  };
  if (Chance(0.5)) return any();
  using K = hostsim::AceKind;
  static const std::vector<std::pair<K, int>> login = {{K::Action, 25}};
  static const std::vector<std::pair<K, int>> projects = {{K::Action, 1}};
  static const std::vector<std::pair<K, int>> project = {
      {K::Action, 2}, {K::Action, 3}, {K::Action, 4}, {K::Action, 5}, {K::Action, 6}, {K::Condition, 7}};
  static const std::vector<std::pair<K, int>> bucket = {
      {K::Action, 26}, {K::Action, 30}, {K::Action, 9}, {K::Action, 10}, {K::Action, 7}, {K::Condition, 8}};
  static const std::vector<std::pair<K, int>> inBucket = {
      {K::Action, 27}, {K::Action, 19}, {K::Action, 20}, {K::Action, 21}, {K::Action, 18}, {K::Action, 11},
      {K::Action, 33}, {K::Action, 14}, {K::Action, 17}, {K::Action, 31}, {K::Action, 32}, {K::Action, 12},
      {K::Condition, 9}, {K::Condition, 14}, {K::Expression, 13}, {K::Expression, 14}};
  static const std::vector<std::pair<K, int>> onObject = {
      {K::Action, 22}, {K::Action, 23}, {K::Action, 24}, {K::Action, 28}, {K::Action, 29}, {K::Action, 19},
      {K::Action, 18}, {K::Action, 11}, {K::Expression, 18}, {K::Expression, 21}, {K::Expression, 26},
      {K::Expression, 27}};
  const ModelView& m = slot.view;
  // The first thing missing from the last checked view decides. With an email, 3 projects and an
  // empty projectId, the call is one of the six in `project`; after a logout empties the email, it
  // is the login again.
  const auto& next = m.email.empty()           ? login
                     : m.projects <= 0         ? projects
                     : m.projectId.empty()     ? project
                     : m.bucketName.empty()    ? bucket
                     : m.objectName.empty()    ? inBucket
                                               : onObject;
  const auto& [kind, number] = next[std::uniform_int_distribution<std::size_t>(0, next.size() - 1)(random_)];
  return aces_.Get(kind, number);
}

void ChaosHost::RandomCall(Slot& slot, bool nested) {
  const Ace& ace = Choose(slot);
  const std::vector<hostsim::Param> params = parameters_.For(ace);
  std::string line = "#" + std::to_string(slot.serial) + (nested ? " in event: " : " ") + ace.Name() + "(";
  for (std::size_t i = 0; i < params.size(); ++i) line += (i ? ", " : "") + Describe(params[i]);
  // Noted before the call is made, so that a call that does not return is in the journal too.
  journal_.Note(line + ")");

  // Calls from events count here as well, so one step can add many calls towards limits_.calls and
  // the next settling.
  ++counts_.calls;
  if (nested) ++counts_.nestedCalls;
  hostsim::Instance& instance = *slot.instance;
  try {
    switch (ace.kind) {
      case hostsim::AceKind::Action:
        ++counts_.actions;
        instance.Action(ace.number, params);
        break;
      case hostsim::AceKind::Condition:
        ++counts_.conditions;
        instance.Condition(ace.number, params);
        break;
      case hostsim::AceKind::Expression:
        ++counts_.expressions;
        // A bound text expression must answer a text the host handed out.
        if (ace.returnsText && ace.bound)
          instance.ExpressionText(ace.number, params);
        else
          instance.ExpressionRaw(ace.number, params);
        break;
    }
  } catch (const std::exception& error) {
    Break("#" + std::to_string(slot.serial) + " " + ace.Name() + ": " + error.what());
  }
  journal_.Progress();
  // An event raised during the call may have destroyed this very instance; the callers test gone
  // before they touch it again.
  if (instance.Destroyed()) slot.gone = true;
}

// Runs in the middle of a call or handle call of the instance. Each event is counted, noted and
// checked against the model; only some go on to make calls or destroy the instance.
void ChaosHost::OnEvent(Slot& slot, int condition) {
  ++counts_.events;
  if (condition >= 0 && condition < 32) ++counts_.eventsBy[condition];
  journal_.Note("#" + std::to_string(slot.serial) + " event C" + std::to_string(condition));
  // A slot already gone can still have its event counted, but its instance is not asked for
  // anything.
  if (slot.gone) return;
  if (condition == 0) {
    ++counts_.errorEvents;
    const std::u16string message = slot.instance->ExpressionText(0);
    if (message.empty()) Break("#" + std::to_string(slot.serial) + " OnError without a message");
    std::string key = hostsim::Narrow(slot.instance->ExpressionText(1)) + ": " + hostsim::Narrow(message);
    if (key.size() > 100) key.resize(100);
    // At most 500 different messages are kept; the ones already known go on being counted after
    // that.
    if (errors_.size() < 500 || errors_.count(key) != 0) ++errors_[key];
  }
  CheckModel(slot, "inside event");
  // While settling, events make no new calls, or the instances might not come to rest. The depth
  // and the budget bound the recursion: events at depth 0 to 2 may make calls, one at depth 3 is
  // only checked.
  if (settling_ || depth_ >= kMaxDepth || nestedBudget_ <= 0) return;
  if (Chance(0.005)) {
    DestroyNow(slot, true);
    return;
  }
  if (!Chance(0.4)) return;
  ++depth_;
  // One to three calls, ending early when the shared budget runs out or one of them destroys this
  // slot. A target that is gone still uses up its turn.
  for (int n = std::uniform_int_distribution<int>(1, 3)(random_); n > 0 && nestedBudget_ > 0 && !slot.gone; --n) {
    --nestedBudget_;
    // Now and then an event of one object drives another.
    Slot* target = &slot;
    if (Chance(0.15)) target = slots_[std::uniform_int_distribution<std::size_t>(0, slots_.size() - 1)(random_)].get();
    if (!target->gone) RandomCall(*target, true);
  }
  --depth_;
}

// Besides reporting, this refreshes the view that Choose relies on and hands the selected names to
// parameters_ for later calls. The instance must not be gone.
void ChaosHost::CheckModel(Slot& slot, const char* when) {
  std::vector<std::string> broken;
  slot.view = invariants_.Check(*slot.instance, broken);
  for (const std::string& what : broken) Break("#" + std::to_string(slot.serial) + " " + when + ": " + what);
  parameters_.LearnBucket(slot.view.bucketName, slot.view.bucketId);
  parameters_.LearnObject(slot.view.objectName);
}

void ChaosHost::HandleAndCheck(Slot& slot) {
  hostsim::Instance& instance = *slot.instance;
  // Skipped only when nothing is due and the last answer was 1; after another answer the instance
  // is called even if it is not due.
  if (!instance.HandleDue() && instance.LastHandleAnswer() == 1) return;
  nestedBudget_ = kNestedCallsPerStep;
  try {
    instance.HandleOnce();
  } catch (const std::exception& error) {
    Break("#" + std::to_string(slot.serial) + " HandleRunObject: " + error.what());
  }
  ++counts_.handleCalls;
  journal_.Progress();
  // An event inside the handle call destroyed the instance, so there is no model left to check.
  if (instance.Destroyed()) {
    slot.gone = true;
    return;
  }
  CheckModel(slot, "after handle call");
}

void ChaosHost::Frame() {
  // Events may destroy any slot (marking it gone) but never remove one.
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i]->gone) HandleAndCheck(*slots_[i]);
}

void ChaosHost::WatchMessageBoxes() {
  // Reads and resets the counter in one operation, so that a box counted by another thread
  // meanwhile is kept for the next look.
  if (offThreadBoxes_.exchange(0) != 0) Break("a message box was shown off the host's thread");
  for (const hostsim::MessageBox& box : library_.MessageBoxes()) {
    ++counts_.messageBoxes;
    if (box.title != kOutdatedActionBoxTitle)
      Break("message box [" + hostsim::Narrow(box.title) + "] " + hostsim::Narrow(box.text));
  }
  // Cleared so that each box is judged once.
  library_.ClearMessageBoxes();
}

// Slots that went in the last step are replaced first, and the one destroyed here right after, so
// the slot picked for the call is a live one. Faults change about once in 200 steps, and an
// instance is destroyed from outside an event about once in 1,000.
void ChaosHost::Step() {
  ReplaceGone();
  if (Chance(0.005)) {
    faults_.Shuffle(random_);
    journal_.Note("faults: " + faults_.Current());
  }
  if (Chance(0.001)) DestroyNow(*slots_[std::uniform_int_distribution<std::size_t>(0, slots_.size() - 1)(random_)], false);
  ReplaceGone();
  Slot& slot = *slots_[std::uniform_int_distribution<std::size_t>(0, slots_.size() - 1)(random_)];
  nestedBudget_ = kNestedCallsPerStep;
  RandomCall(slot, false);
  if (!slot.gone) CheckModel(slot, "after call");
  Frame();
  WatchMessageBoxes();
}

// Without faults every instance must go idle: nothing due, the last handle
// call answered 1, and no upload pending (E28 back to 0).
void ChaosHost::Settle(const char* when) {
  // The faults stay off after settling too, until a later step shuffles them again.
  faults_.Clear();
  settling_ = true;
  journal_.Note(std::string("settling: ") + when);
  ++counts_.settles;
  const auto deadline = std::chrono::steady_clock::now() + limits_.settleLimit;
  for (;;) {
    Frame();
    WatchMessageBoxes();
    journal_.Progress();
    std::vector<std::string> busy;
    for (auto& slot : slots_) {
      if (slot->gone) continue;
      hostsim::Instance& instance = *slot->instance;
      const std::int32_t pending = instance.ExpressionInt(28);
      if (instance.HandleDue() || instance.LastHandleAnswer() != 1 || pending != 0)
        busy.push_back("#" + std::to_string(slot->serial) + " not idle " + std::to_string(limits_.settleLimit.count()) +
                       " s after the faults ended (" + when + "): E28 is " + std::to_string(pending) +
                       ", last handle answer " + std::to_string(instance.LastHandleAnswer()));
    }
    // Tested before the deadline, so instances that become idle in the last round still pass.
    if (busy.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Only instances still busy in the final round are reported, once each, and the run then
      // continues.
      for (const std::string& what : busy) Break(what);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  settling_ = false;
}

void ChaosHost::Run() {
  for (int i = 0; i < limits_.instances; ++i) AddInstance();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t nextSettle = limits_.settleEvery;
  // A time limit of 0 means none, leaving the number of calls to end the run. Both are tested
  // between steps, so the last step may pass them.
  while (counts_.calls < limits_.calls &&
         (limits_.time.count() == 0 || std::chrono::steady_clock::now() - start < limits_.time)) {
    Step();
    if (counts_.calls >= nextSettle) {
      Settle("periodic");
      // Counted from the calls actually made: with settleEvery 1000 and a step that ends at 1012,
      // the next settling is due at 2012.
      nextSettle = counts_.calls + limits_.settleEvery;
      if (onIdle_) onIdle_(counts_);
    }
  }
  // Fills the empty places first, so that the last settling covers the full number of instances.
  ReplaceGone();
  Settle("end of run");
  for (auto& slot : slots_)
    if (!slot->gone) DestroyNow(*slot, false);
  // Frees the destroyed instances without adding new ones, and so also makes their last check for
  // calls from worker threads.
  ReplaceGone(false);
}

}  // namespace chaos

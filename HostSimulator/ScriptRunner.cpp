/*
 * Plays an event script, given as JSON, against one object of an extension library. The text is
 * first read into trees of steps, tests and arguments, with member names looked up in the
 * definition, so a wrong name or an unfit literal stops the run before an instance exists. The
 * runner then creates the instance, hooks its triggers and the library's message boxes, performs
 * the start steps and runs frames until idle or until the shared deadline. Triggers come back
 * through callbacks that print a line, record the condition for later waits and run the event's
 * steps on the same variables. Script errors leave as exceptions, while a timeout or an unhandled
 * error becomes an exit code.
 */
#include "ScriptRunner.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <set>
#include <memory>

#include <nlohmann/json.hpp>

namespace hostsim {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// An argument: a literal, an expression's value, a variable or a text made
// of parts.
struct Arg {
  enum class Kind { Literal, Expression, Variable, Concat } kind = Kind::Literal;
  Param literal;
  // Borrowed from the definition and set for expressions alone; the definition has to outlive the
  // script trees.
  const AceDeclaration* ace = nullptr;
  std::vector<Arg> args;  // expression parameters, or the parts of a concat
  std::string name;       // variable
};

// A yes/no question for an "if" step. The nested test sits in a vector because a struct cannot
// hold itself by value; for "not" it has exactly one element.
struct Test {
  enum class Kind { Condition, Equal, Not } kind = Kind::Condition;
  const AceDeclaration* ace = nullptr;
  std::vector<Arg> args;    // condition parameters, or the two sides of equal
  std::vector<Test> inner;  // not
};

// One flat record serves all step kinds: the reader fills the fields its kind needs and leaves the
// rest at their defaults.
struct Step {
  enum class Kind { Action, Print, Set, If, Wait } kind = Kind::Action;
  // The place in the script, built while reading so that errors at run time can name it too. The
  // first step in the "then" branch of the second start step reads: "on start" step 2, then step
  // 1.
  std::string where;
  const AceDeclaration* ace = nullptr;
  std::vector<Arg> args;  // action parameters, print parts, or the value of set
  std::string name;       // set
  Test test;
  // A branch the script leaves out stays empty, and running an empty list does nothing.
  std::vector<Step> then, otherwise;
  int waitFor = -1;  // wait: a condition number, or -1 for idle
};

// Keeps one event, box or print on one output line, whatever line breaks the text holds. Working
// byte by byte is fine for UTF-8, whose multi-byte sequences contain no CR or LF byte.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The printed form of a value. %g keeps six significant digits, so the float 1234567 prints as
// 1.23457e+06 and 2.0 prints as 2. Texts come out escaped, which is why a concat appends its text
// parts without calling this.
std::string Format(const Param& value) {
  if (auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  if (auto* f = std::get_if<float>(&value)) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(*f));
    return buffer;
  }
  if (auto* t = std::get_if<std::u16string>(&value)) return Escaped(Narrow(*t));
  return "null";
}

// The case numbers follow the order of the alternatives in Param; reordering them there means
// changing this switch.
const char* TypeName(const Param& value) {
  switch (value.index()) {
    case 0: return "an integer";
    case 1: return "a float";
    case 2: return "a text";
    default: return "null";
  }
}

// The state of one run. Library, definition, options and output stream are held by reference and
// must outlive it. The Read methods work without an instance; the methods that evaluate or run
// need the one Run creates.
class Runner {
 public:
  Runner(Library& library, const Definition& definition, const RunOptions& options, std::ostream& out)
      : library_(library), definition_(definition), options_(options), out_(out) {}

  int Run(const std::string& scriptText);

 private:
  // Reading the script.
  std::uint8_t ReadProperties(const Json& script);
  std::vector<Step> ReadSteps(const Json& steps, const std::string& where);
  Step ReadStep(const Json& step, const std::string& where);
  Arg ReadArg(const Json& value, const std::string& where);
  std::vector<Arg> ReadCallArgs(const Json& step, const char* key, const AceDeclaration& ace,
                                const std::string& where);
  Test ReadTest(const Json& value, const std::string& where);
  const AceDeclaration& Member(AceKind kind, const Json& name, const std::string& where);
  std::u16string Expand(const std::string& text, const std::string& where);

  // Running it.
  void RunSteps(const std::vector<Step>& steps);
  void RunStep(const Step& step);
  Param Evaluate(const Arg& arg, const std::string& where);
  Param Coerce(const AceDeclaration& ace, std::size_t i, Param value, const std::string& where);
  std::vector<Param> Parameters(const AceDeclaration& ace, const std::vector<Arg>& args,
                                const std::string& where);
  bool Holds(const Test& test, const std::string& where);
  std::string NameOf(int condition) const;
  // The line of a wait for a condition that the time limit ended.
  std::string WaitEndedLine(const Step& step) const;
  // Flushed line by line, so what was printed is already out if the library later hangs or brings
  // the process down.
  void Line(const std::string& text) { out_ << text << '\n' << std::flush; }
  // All waits draw on the same deadline: with a limit of 30 s and 12 s already spent, the next
  // wait gets 18 s. Past the deadline the answer is zero, not a negative duration.
  std::chrono::milliseconds Remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

  Library& library_;
  const Definition& definition_;
  const RunOptions& options_;
  std::ostream& out_;
  std::unique_ptr<Instance> instance_;
  std::map<std::string, Param> variables_;
  // A deque, because appending to it leaves existing elements where they are. In a vector, growth
  // would move the strings, and a short text stored inside its string object would change address
  // after the script had been given it.
  std::deque<std::string> memory_;  // texts named by "address of"
  Clock::time_point deadline_;
  // What a wait may still need, each condition once (so a script that loops
  // for hours keeps a flat footprint): the conditions triggered since the
  // previous wait ended (or since the start), those triggered during the
  // present wait, in the order of their first trigger, and every condition
  // triggered before the previous wait ended.
  std::set<int> sinceWait_;
  std::vector<int> duringWait_;
  std::set<int> beforeWait_;
  bool unhandledError_ = false;
  bool timedOut_ = false;
  // A depth and not a flag, since an event's action can trigger another event: the inner one
  // brings it to 2, and leaving that must not look like leaving the outer one.
  int inEvent_ = 0;
};

// Thrown through the steps when a wait runs out of time.
struct TimeUp {};

// Turns a script's member name into its declaration, or throws; callers can therefore use the
// result without a null check. The reference points into the definition.
const AceDeclaration& Runner::Member(AceKind kind, const Json& name, const std::string& where) {
  if (!name.is_string()) throw ScriptError(where + ": the " + KindName(kind) + " must be named by its member, as a text");
  const AceDeclaration* ace = definition_.Find(kind, name.get<std::string>());
  if (ace == nullptr) {
    throw ScriptError(where + ": the definition has no " + KindName(kind) + " with member \"" +
                      name.get<std::string>() + "\"");
  }
  return *ace;
}

// Replaces ${NAME} with the environment value and $$ with a single dollar; a dollar before
// anything else stays. With X set to 1, "a$$b${X}" gives "a$b1", while "$${X}" gives the plain
// text "${X}". Inserted values are not scanned again.
std::u16string Runner::Expand(const std::string& text, const std::string& where) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t end = text.find('}', i + 2);
      if (end == std::string::npos) throw ScriptError(where + ": \"${\" without \"}\" in \"" + text + "\"");
      std::string name = text.substr(i + 2, end - i - 2);
      const char* value = options_.environment ? options_.environment(name) : std::getenv(name.c_str());
      if (value == nullptr) throw ScriptError(where + ": the environment variable " + name + " is not set");
      out += value;
      // Leaves i on the closing brace; the loop's own increment then steps past it.
      i = end;
    } else {
      out += text[i];
    }
  }
  return Widen(out);
}

// Reads one argument, recursing for expression arguments and concat parts. Environment references
// are replaced here, once, so a step that runs many times sees the same literal. Names of
// variables and members are taken as written.
Arg Runner::ReadArg(const Json& value, const std::string& where) {
  Arg arg;
  if (value.is_string()) {
    arg.literal = Expand(value.get<std::string>(), where);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // Signed and unsigned 32-bit spellings are both accepted and stored as the same bits:
    // 4294967295 becomes -1 and 2147483648 becomes -2147483648.
    if (n < INT32_MIN || n > static_cast<std::int64_t>(UINT32_MAX)) throw ScriptError(where + ": " + value.dump() + " does not fit 32 bits");
    arg.literal = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  } else if (value.is_number_float()) {
    arg.literal = value.get<float>();
  } else if (value.is_null()) {
    arg.literal = nullptr;
  } else if (value.is_object() && value.size() >= 1 && value.contains("expr")) {
    arg.kind = Arg::Kind::Expression;
    arg.ace = &Member(AceKind::Expression, value["expr"], where);
    // The other object forms demand exactly one key, but this one has an optional second. Checking
    // names before the arguments are read makes a misspelled "args" show up as an unknown key and
    // not as a wrong argument count.
    for (auto& [key, _] : value.items()) {
      if (key != "expr" && key != "args") throw ScriptError(where + ": unknown key \"" + key + "\" in an expression");
    }
    arg.args = ReadCallArgs(value, "args", *arg.ace, where + ", expression " + arg.ace->member);
  } else if (value.is_object() && value.size() == 1 && value.contains("var")) {
    if (!value["var"].is_string()) throw ScriptError(where + ": \"var\" takes a name");
    arg.kind = Arg::Kind::Variable;
    arg.name = value["var"].get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.contains("address of")) {
    // The address of a UTF-8 copy of the text that lives as long as the run,
    // for actions that take content by address and length.
    if (!value["address of"].is_string()) throw ScriptError(where + ": \"address of\" takes a text");
    const std::string& held = memory_.emplace_back(Narrow(Expand(value["address of"].get<std::string>(), where)));
    const auto address = reinterpret_cast<std::uintptr_t>(held.data());
    // Integer parameters carry 32 bits, so an address above that range cannot be passed on and is
    // refused instead of being cut short.
    if (address > UINT32_MAX) throw ScriptError(where + ": the copy's address does not fit 32 bits");
    arg.literal = static_cast<std::int32_t>(static_cast<std::uint32_t>(address));
  } else if (value.is_object() && value.size() == 1 && value.contains("concat")) {
    if (!value["concat"].is_array()) throw ScriptError(where + ": \"concat\" takes a list");
    arg.kind = Arg::Kind::Concat;
    for (const Json& part : value["concat"]) arg.args.push_back(ReadArg(part, where));
  } else {
    throw ScriptError(where + ": " + value.dump() +
                      " is no argument (a text, an integer, a float, null, {\"expr\": ...}, {\"var\": ...}, {\"concat\": [...]} or {\"address of\": ...})");
  }
  return arg;
}

// Reads the argument list of an action, condition or expression. A missing list counts as empty,
// which suits members without parameters. The count check here is what lets Coerce and Parameters
// pair argument i with parameter i later.
std::vector<Arg> Runner::ReadCallArgs(const Json& step, const char* key, const AceDeclaration& ace,
                                      const std::string& where) {
  std::vector<Arg> args;
  auto found = step.find(key);
  if (found != step.end()) {
    if (!found->is_array()) throw ScriptError(where + ": \"" + key + "\" must be a list");
    for (const Json& value : *found) args.push_back(ReadArg(value, where));
  }
  if (args.size() != ace.parameterTypes.size()) {
    throw ScriptError(where + ": " + ace.member + " takes " + std::to_string(ace.parameterTypes.size()) +
                      " argument(s), " + std::to_string(args.size()) + " given");
  }
  // Literals are checked now, the other arguments when they are evaluated.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Called for its exception; the converted value is dropped. The literal keeps its own type and
    // is converted again at each call, so an integer 2 for a float parameter passes here and
    // becomes 2.0 in Parameters.
    if (args[i].kind == Arg::Kind::Literal) Coerce(ace, i, args[i].literal, where);
  }
  return args;
}

// Reads a test and, for "not", the test inside it. The two sides of "equal" may be of any type,
// since Holds settles mixed types when it compares them.
Test Runner::ReadTest(const Json& value, const std::string& where) {
  Test test;
  if (value.is_object() && value.contains("condition")) {
    test.kind = Test::Kind::Condition;
    test.ace = &Member(AceKind::Condition, value["condition"], where);
    test.args = ReadCallArgs(value, "args", *test.ace, where);
  } else if (value.is_object() && value.size() == 1 && value.contains("equal")) {
    const Json& sides = value["equal"];
    if (!sides.is_array() || sides.size() != 2) throw ScriptError(where + ": \"equal\" takes a list of two arguments");
    test.kind = Test::Kind::Equal;
    test.args = {ReadArg(sides[0], where), ReadArg(sides[1], where)};
  } else if (value.is_object() && value.size() == 1 && value.contains("not")) {
    test.kind = Test::Kind::Not;
    test.inner.push_back(ReadTest(value["not"], where));
  } else {
    throw ScriptError(where + ": " + value.dump() +
                      " is no test ({\"condition\": ..., \"args\": [...]}, {\"equal\": [a, b]} or {\"not\": test})");
  }
  return test;
}

// The first kind key found, in the order tested below, decides the step. The key check that
// follows rejects mixtures: a step with both "action" and "print" is taken as an action and fails
// on the unknown key "print".
Step Runner::ReadStep(const Json& value, const std::string& where) {
  if (!value.is_object()) throw ScriptError(where + ": a step must be an object");
  Step step;
  step.where = where;
  auto onlyKeys = [&](std::initializer_list<const char*> keys) {
    for (auto& [key, _] : value.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) throw ScriptError(where + ": unknown key \"" + key + "\"");
    }
  };
  if (value.contains("action")) {
    onlyKeys({"action", "args"});
    step.kind = Step::Kind::Action;
    step.ace = &Member(AceKind::Action, value["action"], where);
    // Extended before the arguments are read, so their errors, and later those of the running
    // step, name the action as well as the position.
    step.where = where + " (" + step.ace->member + ")";
    step.args = ReadCallArgs(value, "args", *step.ace, step.where);
  } else if (value.contains("print")) {
    onlyKeys({"print"});
    step.kind = Step::Kind::Print;
    const Json& parts = value["print"];
    // A list is printed as one line with its parts joined without a separator; a single argument
    // needs no list.
    if (parts.is_array()) {
      for (const Json& part : parts) step.args.push_back(ReadArg(part, where));
    } else {
      step.args.push_back(ReadArg(parts, where));
    }
  } else if (value.contains("set")) {
    onlyKeys({"set", "to"});
    if (!value["set"].is_string() || !value.contains("to")) throw ScriptError(where + ": \"set\" takes a name and \"to\" a value");
    step.kind = Step::Kind::Set;
    step.name = value["set"].get<std::string>();
    step.args.push_back(ReadArg(value["to"], where));
  } else if (value.contains("if")) {
    onlyKeys({"if", "then", "else"});
    step.kind = Step::Kind::If;
    step.test = ReadTest(value["if"], where);
    if (value.contains("then")) step.then = ReadSteps(value["then"], where + ", then");
    if (value.contains("else")) step.otherwise = ReadSteps(value["else"], where + ", else");
  } else if (value.contains("wait")) {
    onlyKeys({"wait"});
    step.kind = Step::Kind::Wait;
    const Json& what = value["wait"];
    // "idle" is tested before any lookup, so the word is reserved here. Whatever else is given
    // goes to Member, which rejects values that are not texts.
    if (what == "idle") {
      step.waitFor = -1;
    } else {
      const AceDeclaration& condition = Member(AceKind::Condition, what, where);
      if (!condition.triggered) {
        throw ScriptError(where + ": a wait for " + condition.member +
                          " could never end: it is tested, never triggered (\"wait\" takes \"idle\" or a triggered condition)");
      }
      step.waitFor = condition.number;
    }
  } else {
    throw ScriptError(where + ": a step is one of \"action\", \"print\", \"set\", \"if\" and \"wait\"");
  }
  return step;
}

// Messages count steps from 1, and nested lists extend the caller's position text.
std::vector<Step> Runner::ReadSteps(const Json& steps, const std::string& where) {
  if (!steps.is_array()) throw ScriptError(where + ": steps must be a list");
  std::vector<Step> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out.push_back(ReadStep(steps[i], where + " step " + std::to_string(i + 1)));
  }
  return out;
}

// Packs the ticked checkboxes into one byte, bit n for property index n: ticking indexes 0 and 2
// gives 1 + 4 = 5. Eight bits are all there is room for, hence the limit on the index. False has
// the same effect as leaving a title out, though the title must still exist.
std::uint8_t Runner::ReadProperties(const Json& script) {
  std::uint8_t bits = 0;
  auto found = script.find("properties");
  if (found == script.end()) return bits;
  if (!found->is_object()) throw ScriptError("\"properties\" must be an object of checkbox titles");
  for (auto& [title, ticked] : found->items()) {
    int index = definition_.PropertyIndex(title);
    if (index < 0 || index >= 8) throw ScriptError("the definition has no checkbox property \"" + title + "\"");
    if (!ticked.is_boolean()) throw ScriptError("property \"" + title + "\" takes true or false");
    if (ticked.get<bool>()) bits = static_cast<std::uint8_t>(bits | (1u << index));
  }
  return bits;
}

// Fits a value to parameter i or throws. A text parameter takes a text or null, a float parameter
// also takes an integer (3 becomes 3.0), and the rest take integers alone: a float is refused
// there and not truncated.
Param Runner::Coerce(const AceDeclaration& ace, std::size_t i, Param value, const std::string& where) {
  auto mismatch = [&](const char* want) {
    return ScriptError(where + ": argument " + std::to_string(i + 1) + " of " + ace.member + " must be " +
                       want + ", not " + TypeName(value));
  };
  if (ace.TextParameter(i)) {
    if (!std::holds_alternative<std::u16string>(value) && !std::holds_alternative<std::nullptr_t>(value)) {
      throw mismatch("a text");
    }
  } else if (ace.FloatParameter(i)) {
    if (auto* n = std::get_if<std::int32_t>(&value)) value = static_cast<float>(*n);
    if (!std::holds_alternative<float>(value)) throw mismatch("a number");
  } else if (!std::holds_alternative<std::int32_t>(value)) {
    throw mismatch("an integer");
  }
  return value;
}

// Works from left to right, evaluating and checking one argument before the next. If the second
// does not fit, an expression in the first has already been called, but the member these
// parameters are meant for has not.
std::vector<Param> Runner::Parameters(const AceDeclaration& ace, const std::vector<Arg>& args,
                                      const std::string& where) {
  std::vector<Param> params;
  params.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) params.push_back(Coerce(ace, i, Evaluate(args[i], where), where));
  return params;
}

// Computes an argument's present value. Nothing is cached: an expression calls into the library
// each time, and a variable gives its latest value or throws when it was not set.
Param Runner::Evaluate(const Arg& arg, const std::string& where) {
  switch (arg.kind) {
    case Arg::Kind::Literal:
      return arg.literal;
    case Arg::Kind::Variable: {
      auto found = variables_.find(arg.name);
      if (found == variables_.end()) throw ScriptError(where + ": the variable \"" + arg.name + "\" is not set");
      return found->second;
    }
    case Arg::Kind::Concat: {
      std::u16string text;
      for (const Arg& part : arg.args) {
        Param value = Evaluate(part, where);
        // Texts go in raw, so line breaks survive into the library; if the result is printed,
        // Format escapes it then. Other values use their printed form, 5 as "5" and null as
        // "null".
        if (auto* t = std::get_if<std::u16string>(&value)) text += *t;
        else text += Widen(Format(value));
      }
      return text;
    }
    case Arg::Kind::Expression: {
      std::vector<Param> params = Parameters(*arg.ace, arg.args, where);
      // The declared result type picks the call, because the instance has a separate method for
      // each type of answer.
      if (arg.ace->ReturnsText()) return instance_->ExpressionText(arg.ace->number, params);
      if (arg.ace->ReturnsFloat()) return instance_->ExpressionFloat(arg.ace->number, params);
      return instance_->ExpressionInt(arg.ace->number, params);
    }
  }
  return nullptr;
}

bool Runner::Holds(const Test& test, const std::string& where) {
  switch (test.kind) {
    case Test::Kind::Condition:
      return instance_->Condition(test.ace->number, Parameters(*test.ace, test.args, where));
    case Test::Kind::Not:
      return !Holds(test.inner[0], where);
    case Test::Kind::Equal: {
      // Both sides are evaluated, the left one first, before anything is compared, so expressions
      // on either side are called whatever the result.
      Param a = Evaluate(test.args[0], where), b = Evaluate(test.args[1], where);
      auto number = [](const Param& p, double* out) {
        // The comma stores the number first and then returns true.
        if (auto* i = std::get_if<std::int32_t>(&p)) return *out = *i, true;
        if (auto* f = std::get_if<float>(&p)) return *out = *f, true;
        return false;
      };
      double x, y;
      // A double holds each 32-bit integer and each float exactly, so 1 equals 1.0, while the
      // integer 16777217 stays different from the float 16777216.
      if (number(a, &x) && number(b, &y)) return x == y;
      // Reached when at least one side is no number. Different types are unequal, so 1 does not
      // equal "1"; two nulls are equal.
      return a == b;
    }
  }
  return false;
}

void Runner::RunStep(const Step& step) {
  switch (step.kind) {
    case Step::Kind::Action:
      instance_->Action(step.ace->number, Parameters(*step.ace, step.args, step.where));
      break;
    case Step::Kind::Print: {
      std::string line;
      for (const Arg& part : step.args) line += Format(Evaluate(part, step.where));
      Line(line);
      break;
    }
    case Step::Kind::Set:
      // The value is computed before the entry is created, so setting a variable from itself while
      // it is still unset throws and does not read a default.
      variables_[step.name] = Evaluate(step.args[0], step.where);
      break;
    case Step::Kind::If:
      RunSteps(Holds(step.test, step.where) ? step.then : step.otherwise);
      break;
    case Step::Kind::Wait: {
      // Checked when the step runs, not when the script is read: a wait in an event branch that is
      // not taken raises nothing.
      if (inEvent_ > 0) throw ScriptError(step.where + ": \"wait\" runs frames, so it belongs to \"on start\", not to an event");
      // The trigger callback appends here between waits too; clearing now leaves just what this
      // wait sees.
      duringWait_.clear();
      bool done;
      if (step.waitFor < 0) {
        done = instance_->RunUntilIdle(Remaining(), options_.quiet);
      } else {
        // A condition triggered since the previous wait (an action's
        // selection or loop, an event's action) has already happened.
        done = sinceWait_.count(step.waitFor) != 0 || instance_->RunUntilTriggered(step.waitFor, Remaining());
      }
      if (!done) {
        Line(step.waitFor >= 0 ? WaitEndedLine(step)
                               : step.where + ": the wait for idle ended by the time limit; the object was still busy");
        // Recorded before the throw, because the handler in Run catches TimeUp without looking at
        // it. Waits are refused inside events, so the exception passes through start steps and not
        // through an event callback.
        timedOut_ = true;
        throw TimeUp{};
      }
      // Triggers seen during this wait are in sinceWait_ as well and are used up with it. If
      // conditions 3 and 4 both fire while the script waits for 3, a following wait for 4 needs a
      // new trigger, and should time run out, beforeWait_ lets the message say that 4 came too
      // early.
      beforeWait_.insert(sinceWait_.begin(), sinceWait_.end());
      sinceWait_.clear();
      break;
    }
  }
}

void Runner::RunSteps(const std::vector<Step>& steps) {
  for (const Step& step : steps) RunStep(step);
}

// The number is used as an index into the declared conditions. It can come from a trigger as well
// as from the script, so one outside the list, or one with an empty member, falls back to a form
// such as "condition 7".
std::string Runner::NameOf(int condition) const {
  const auto& conditions = definition_.Of(AceKind::Condition);
  if (condition >= 0 && static_cast<std::size_t>(condition) < conditions.size() &&
      !conditions[condition].member.empty()) {
    return conditions[condition].member;
  }
  return "condition " + std::to_string(condition);
}

// Explains a failed wait: whether the condition came too early or not at all, and what fired
// instead. Called after the wait failed and before the sets are changed.
std::string Runner::WaitEndedLine(const Step& step) const {
  const std::string name = NameOf(step.waitFor);
  std::string line = step.where + ": the wait for " + name + " ended by the time limit; " + name;
  line += beforeWait_.count(step.waitFor) != 0 ? " was triggered before the previous wait ended, not since"
                                                : " was not triggered since the previous wait (or the start)";
  std::vector<std::string> meanwhile;
  for (const int condition : duringWait_) {
    const std::string other = NameOf(condition);
    // duringWait_ is unique by number, but two numbers may carry the same member name; comparing
    // names keeps each listed once, in order of first trigger.
    if (std::find(meanwhile.begin(), meanwhile.end(), other) == meanwhile.end()) meanwhile.push_back(other);
  }
  if (!meanwhile.empty()) {
    line += "; triggered while it waited:";
    for (const std::string& other : meanwhile) line += " " + other;
  }
  return line;
}

// The order matters: the whole script is read first, then the clock starts, then the box observer,
// the instance and its handlers are set up, and the start steps come last. Time spent reading does
// not count against the limit, but creating the instance does.
int Runner::Run(const std::string& scriptText) {
  Json script;
  try {
    script = Json::parse(scriptText);
  } catch (const std::exception& e) {
    throw ScriptError(std::string("the script is not JSON: ") + e.what());
  }
  if (!script.is_object()) throw ScriptError("the script must be a JSON object");
  for (auto& [key, _] : script.items()) {
    if (key != "properties" && key != "on start" && key != "on" && key != "description") {
      throw ScriptError("unknown key \"" + key + "\" in the script (\"description\", \"properties\", \"on start\", \"on\")");
    }
  }
  const std::uint8_t bits = ReadProperties(script);
  std::vector<Step> start;
  if (script.contains("on start")) start = ReadSteps(script["on start"], "\"on start\"");
  std::vector<std::pair<int, std::vector<Step>>> events;
  if (script.contains("on")) {
    if (!script["on"].is_object()) throw ScriptError("\"on\" must be an object of condition members");
    for (auto& [name, steps] : script["on"].items()) {
      const AceDeclaration& ace = Member(AceKind::Condition, Json(name), "\"on\"");
      events.emplace_back(ace.number, ReadSteps(steps, "\"on\" " + name));
    }
  }

  deadline_ = Clock::now() + options_.timeout;
  // Takes the observer off on each way out, exceptions included. The observer captures this
  // runner, and the library lives on after it.
  struct ObserverReset {
    Library& library;
    ~ObserverReset() { library.OnMessageBox(nullptr); }
  } observerReset{library_};
  // Installed before the instance is created, so boxes raised during creation are printed too.
  library_.OnMessageBox([this](const MessageBox& box) {
    Line("box [" + Escaped(Narrow(box.title)) + "] " + Escaped(Narrow(box.text)));
  });
  instance_ = std::make_unique<Instance>(library_, bits);
  instance_->OnEveryTrigger([this](int condition) {
    instance_->ClearTriggered();  // the instance's own record: the runner keeps what it needs
    sinceWait_.insert(condition);
    // Keeps the order of first triggers, which a set of numbers would lose; a repeated trigger
    // adds nothing, so the list is bounded by the number of distinct conditions.
    if (std::find(duringWait_.begin(), duringWait_.end(), condition) == duringWait_.end())
      duringWait_.push_back(condition);
    Line("event " + NameOf(condition));
  });
  bool errorHandled = false;
  for (auto& [number, steps] : events) {
    // The handler keeps a pointer to the steps. The events list is complete by now and no longer
    // grows, so the address stays valid while frames run.
    const std::vector<Step>* body = &steps;
    instance_->On(number, [this, body] {
      ++inEvent_;
      try {
        RunSteps(*body);
      } catch (...) {
        // Restores the depth when a step throws, so the count stays balanced.
        --inEvent_;
        throw;
      }
      --inEvent_;
    });
    // Condition 0 is treated as the error condition; a script that handles it itself replaces the
    // handler below.
    errorHandled = errorHandled || number == 0;
  }
  const AceDeclaration* onError = definition_.Of(AceKind::Condition).empty() ? nullptr
                                                                               : &definition_.Of(AceKind::Condition)[0];
  if (!errorHandled && onError != nullptr) {
    // Both expressions are optional. One that is missing, or that takes parameters, is left out of
    // the line, because the handler calls them without arguments.
    const AceDeclaration* message = definition_.Find(AceKind::Expression, "Error_Text");
    const AceDeclaration* action = definition_.Find(AceKind::Expression, "Error_ActionText");
    instance_->On(0, [this, message, action] {
      unhandledError_ = true;
      std::string line = "unhandled " + NameOf(0);
      if (action != nullptr && action->parameterTypes.empty()) line += " [" + Format(instance_->ExpressionText(action->number)) + "]";
      if (message != nullptr && message->parameterTypes.empty()) line += " " + Format(instance_->ExpressionText(message->number));
      Line(line);
    });
  }

  int code = kExitSuccess;
  try {
    RunSteps(start);
    // Events still pending after the last start step run in here, on what is left of the same
    // deadline. A wait that ran out of time skips this.
    if (!instance_->RunUntilIdle(Remaining(), options_.quiet)) {
      Line("after the last step: the object did not go idle within the time limit");
      timedOut_ = true;
    }
  } catch (const TimeUp&) {
  }
  // Comes before the closing line, so anything printed during destruction precedes "time limit
  // reached".
  instance_->Destroy();
  // A timeout outranks an unhandled error in the exit code; the error's own line has been printed
  // in either case.
  if (timedOut_) {
    Line("time limit reached");
    code = kExitTimeout;
  } else if (unhandledError_) {
    code = kExitUnhandledError;
  }
  return code;
}

}  // namespace

// A new Runner for each call keeps variables, trigger records and flags of one script out of the
// next.
int RunScript(Library& library, const Definition& definition, const std::string& scriptText,
              const RunOptions& options, std::ostream& out) {
  Runner runner(library, definition, options, out);
  return runner.Run(scriptText);
}

}  // namespace hostsim

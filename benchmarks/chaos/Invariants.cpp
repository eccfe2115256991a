#include "Invariants.h"

#include <initializer_list>
#include <stdexcept>

namespace chaos {

namespace {

// The expressions read here.
enum Expression {
  Account_Email = 2, Projects_Count = 3, Project_ID = 5, Project_BucketCount = 7, Bucket_Name = 8,
  Bucket_ID = 9, Bucket_ObjectCount = 13, Bucket_LifecycleRuleCount = 14,
  Object_Name = 15, Object_Size = 16, Uploads_PendingCount = 28, LifecycleRule_Index = 31,
};

}  // namespace

std::u16string Invariants::Text(hostsim::Instance& instance, int number, std::vector<std::string>& broken) {
  if (!aces_.Get(hostsim::AceKind::Expression, number).bound) return u"";
  ++expressionCalls_;
  try {
    return instance.ExpressionText(number);
  } catch (const std::logic_error& error) {
    broken.push_back(error.what());
    return u"";
  }
}

std::int32_t Invariants::Integer(hostsim::Instance& instance, int number) {
  ++expressionCalls_;
  return instance.ExpressionInt(number);
}

ModelView Invariants::Read(hostsim::Instance& instance, std::vector<std::string>& broken) {
  ModelView m;
  m.projects = Integer(instance, Projects_Count);
  m.bucketCount = Integer(instance, Project_BucketCount);
  m.objectCount = Integer(instance, Bucket_ObjectCount);
  m.ruleCount = Integer(instance, Bucket_LifecycleRuleCount);
  m.pendingUploads = Integer(instance, Uploads_PendingCount);
  m.objectSize = Integer(instance, Object_Size);
  m.ruleIndex = Integer(instance, LifecycleRule_Index);
  m.email = Text(instance, Account_Email, broken);
  m.projectId = Text(instance, Project_ID, broken);
  m.bucketName = Text(instance, Bucket_Name, broken);
  m.bucketId = Text(instance, Bucket_ID, broken);
  m.objectName = Text(instance, Object_Name, broken);
  return m;
}

ModelView Invariants::Check(hostsim::Instance& instance, std::vector<std::string>& broken) {
  ++checked_;
  // Continuations may change the model and even the selection (a refused
  // metadata change selects its records again) between two expressions:
  // the relations between values are judged on two equal reads only.
  ModelView m = Read(instance, broken);
  bool settled = false;
  for (int attempt = 0; attempt < 4 && !settled; ++attempt) {
    ModelView again = Read(instance, broken);
    settled = again.SameAs(m);
    m = std::move(again);
  }
  if (!settled) ++unsettled_;

  auto expect = [&](bool holds, const std::string& what) {
    if (!holds) broken.push_back(what);
  };
  auto bound = [&](std::initializer_list<int> numbers) {
    for (int n : numbers)
      if (!aces_.Get(hostsim::AceKind::Expression, n).bound) return false;
    return true;
  };
  const auto number = [](std::int32_t n) { return std::to_string(n); };
  const auto narrow = [](const std::u16string& text) { return hostsim::Narrow(text); };
  expect(m.projects >= 0, "E3 projects count is " + number(m.projects));
  expect(m.bucketCount >= 0, "E7 bucket count is " + number(m.bucketCount));
  expect(m.pendingUploads >= 0, "E28 pending uploads is " + number(m.pendingUploads));
  if (bound({LifecycleRule_Index})) expect(m.ruleIndex >= -1, "E31 rule index is " + number(m.ruleIndex));
  if (!settled || !bound({Bucket_Name, Project_ID})) return m;


  // Expressions whose guards fail answer -1: only then may they be negative.
  // A selected bucket need not be one of the selected project's: selecting
  // a project by name or id keeps the bucket, and a bucket selected by name
  // is fetched from wherever the login sees it.
  const bool bucketSelected = !m.bucketName.empty();
  const bool objectSelected = bound({Object_Name}) && !m.objectName.empty();
  const std::string selection = bucketSelected ? " with a bucket selected" : " with no bucket selected";
  if (bound({Bucket_ObjectCount}))
    expect(bucketSelected ? m.objectCount >= -1 : m.objectCount == -1,
           "E13 object count is " + number(m.objectCount) + selection);
  if (bound({Bucket_LifecycleRuleCount}))
    expect(bucketSelected ? m.ruleCount >= -1 : m.ruleCount == -1,
           "E14 rule count is " + number(m.ruleCount) + selection);
  if (bucketSelected && !m.projectId.empty() && bound({Bucket_LifecycleRuleCount}))
    expect(m.ruleCount >= 0, "E14 rule count is " + number(m.ruleCount) + " with a project and a bucket selected");
  // An object is selected only together with the bucket that holds it.
  expect(!objectSelected || bucketSelected, "object " + narrow(m.objectName) + " selected without a bucket");
  if (bound({Object_Name, Object_Size}))
    expect(objectSelected && !m.projectId.empty() ? m.objectSize >= 0
           : objectSelected                       ? m.objectSize >= -1
                                                  : m.objectSize == -1,
           "E16 object size is " + number(m.objectSize) + (objectSelected ? " with" : " without") +
               " an object selected");
  return m;
}

}  // namespace chaos

#include "Invariants.h"

#include <initializer_list>
#include <stdexcept>

namespace chaos {

namespace {

// The expressions read here.
enum Expression {
  Projects_Count = 3, Project_ID = 5, Project_Number = 6, Project_BucketCount = 7, Bucket_Name = 8,
  Bucket_ID = 9, Bucket_OwnerName = 10, Bucket_ObjectCount = 13, Bucket_LifecycleRuleCount = 14,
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

ModelView Invariants::Check(hostsim::Instance& instance, std::vector<std::string>& broken) {
  ++checked_;
  ModelView m;
  m.projects = Integer(instance, Projects_Count);
  m.bucketCount = Integer(instance, Project_BucketCount);
  m.objectCount = Integer(instance, Bucket_ObjectCount);
  m.ruleCount = Integer(instance, Bucket_LifecycleRuleCount);
  m.pendingUploads = Integer(instance, Uploads_PendingCount);
  m.objectSize = Integer(instance, Object_Size);
  m.ruleIndex = Integer(instance, LifecycleRule_Index);
  m.projectId = Text(instance, Project_ID, broken);
  m.projectNumber = Text(instance, Project_Number, broken);
  m.bucketName = Text(instance, Bucket_Name, broken);
  m.bucketId = Text(instance, Bucket_ID, broken);
  m.bucketOwner = Text(instance, Bucket_OwnerName, broken);
  m.objectName = Text(instance, Object_Name, broken);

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
  if (!bound({Bucket_Name, Project_ID})) return m;

  // Expressions whose guards fail answer -1: only then may they be negative.
  const bool bucketSelected = !m.bucketName.empty();
  const bool objectSelected = bound({Object_Name}) && !m.objectName.empty();
  const std::string selection = bucketSelected ? " with a bucket selected" : " with no bucket selected";
  if (bound({Bucket_ObjectCount}))
    expect(bucketSelected ? m.objectCount >= -1 : m.objectCount == -1,
           "E13 object count is " + number(m.objectCount) + selection);
  if (bound({Bucket_LifecycleRuleCount}))
    expect(bucketSelected ? m.ruleCount >= 0 : m.ruleCount == -1,
           "E14 rule count is " + number(m.ruleCount) + selection);
  expect(!bucketSelected || !m.projectId.empty(), "bucket " + narrow(m.bucketName) + " selected without a project");
  expect(!objectSelected || bucketSelected, "object " + narrow(m.objectName) + " selected without a bucket");
  if (bound({Object_Name, Object_Size}))
    expect(objectSelected ? m.objectSize >= 0 : m.objectSize == -1,
           "E16 object size is " + number(m.objectSize) + (objectSelected ? " with" : " without") +
               " an object selected");
  // A bucket read with its owner names the project that holds it.
  if (bucketSelected && bound({Project_Number, Bucket_OwnerName}) && !m.projectNumber.empty() &&
      !m.bucketOwner.empty())
    expect(m.bucketOwner == u"project-owners-" + m.projectNumber,
           "bucket " + narrow(m.bucketName) + " of " + narrow(m.bucketOwner) + " selected in project number " +
               narrow(m.projectNumber));
  return m;
}

}  // namespace chaos

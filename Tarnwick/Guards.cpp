// The checks an action makes before it does anything; each reports its own
// error when asked to.
#include "Extension.h"
#include "Bucket.h"
#include "Project.h"

namespace {

// The result is the condition itself, whether or not it is reported, so a caller can test quietly
// by passing false for report.
bool Guard(Extension& extension, bool holds, std::u16string_view message,
           std::u16string_view actionText, bool report) {
  if (!holds && report) extension.ReportError(message, actionText);
  return holds;
}

// Shared by the guards and by the second check of what an action read.
constexpr char16_t kNoProject[] = u"Failed: No valid project selected yet.";
// Kept as constants so that the first check and StillSelected give the same wording.
constexpr char16_t kNoBucket[] = u"Failed: No valid bucket selected yet.";
constexpr char16_t kNoObject[] = u"Failed: No valid object selected yet.";

}  // namespace

bool Extension::CheckLoggedIn(std::u16string_view actionText, bool report) {
  bool loggedIn;
  {
    Lock hold(dataLock_);
    // Any one of the three kinds of login is enough.
    loggedIn = !serviceAccountEmail_.empty() || !userAccountEmail_.empty() ||
               pipeline_.HasBasicCredentials();
  }
  return Guard(*this, loggedIn, u"Failed: You haven't logged in yet.", actionText, report);
}

bool Extension::CheckProjectSelected(std::u16string_view actionText, bool report) {
  return Guard(*this, SelectedProject() != nullptr, kNoProject, actionText, report);
}

bool Extension::CheckBucketListLoaded(std::u16string_view actionText, bool report) {
  const auto project = SelectedProject();
  Lock hold(dataLock_);
  // The flag is read under the lock, after the null test. Having no project at all yields this
  // message too, so callers wanting the more exact one run CheckProjectSelected first.
  return Guard(*this, project && project->bucketListLoaded,
               u"Failed: The current project's full list of buckets is not downloaded yet. Call "
               u"the Refresh Bucket List action first.",
               actionText, report);
}

bool Extension::CheckBucketSelected(std::u16string_view actionText, bool report) {
  return Guard(*this, SelectedBucket() != nullptr, kNoBucket, actionText, report);
}

bool Extension::CheckBucketFullInfo(std::u16string_view actionText, bool report) {
  const auto bucket = SelectedBucket();
  Lock hold(dataLock_);
  // As with the bucket list, a null bucket fails here as not loaded.
  return Guard(*this, bucket && bucket->objectListLoaded,
               u"Failed: Bucket full information not downloaded yet. Call the Refresh Object List "
               u"action first.",
               actionText, report);
}

bool Extension::CheckObjectSelected(std::u16string_view actionText, bool report) {
  return Guard(*this, SelectedObject() != nullptr, kNoObject, actionText, report);
}

// For use after an action has copied the selection under the lock: the lock is not held between
// the first check and that copy, so the selection may have changed. It tests the caller's copy,
// not the current selection, and always reports.
bool Extension::StillSelected(const std::shared_ptr<Bucket>& bucket, std::u16string_view actionText) {
  return Guard(*this, bucket != nullptr, kNoBucket, actionText, true);
}

// The project is tested first, and && stops at the first failure, so at most one error is reported
// even when both are null.
bool Extension::StillSelected(const std::shared_ptr<Project>& project,
                              const std::shared_ptr<Bucket>& bucket, std::u16string_view actionText) {
  return Guard(*this, project != nullptr, kNoProject, actionText, true) &&
         StillSelected(bucket, actionText);
}

// Same order from the outside in: a missing bucket hides a missing object.
bool Extension::StillSelected(const std::shared_ptr<Bucket>& bucket,
                              const std::shared_ptr<Object>& object,
                              std::u16string_view actionText) {
  return StillSelected(bucket, actionText) &&
         Guard(*this, object != nullptr, kNoObject, actionText, true);
}

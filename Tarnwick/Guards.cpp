// The checks an action makes before it does anything, and the selection it
// then works on; each problem check reports its own error when asked to.
#include "Extension.h"
#include "Records/Bucket.h"
#include "Records/Project.h"

std::optional<Extension::Selection> Extension::CheckedSelection(unsigned needs,
                                                                std::u16string_view actionText,
                                                                bool report) {
  const char16_t* problem = nullptr;
  Selection selection;
  {
    // One hold for the guards and the copy: what the guards saw is what the
    // action gets, whatever a reply on a worker changes afterwards.
    Lock hold(dataLock_);
    const auto lacks = [needs](unsigned need) { return (needs & need) != 0; };
    if (lacks(kNeedsLogin) && serviceAccountEmail_.empty() && userAccountEmail_.empty() &&
        !pipeline_.HasBasicCredentials())
      problem = u"Failed: You haven't logged in yet.";
    else if (lacks(kNeedsProject) && !selectedProject_)
      problem = u"Failed: No valid project selected yet.";
    else if (lacks(kNeedsBucketList) && !(selectedProject_ && selectedProject_->bucketListLoaded))
      problem = u"Failed: The current project's full list of buckets is not downloaded yet. Call "
               u"the Refresh Bucket List action first.";
    else if (lacks(kNeedsBucket) && !selectedBucket_)
      problem = u"Failed: No valid bucket selected yet.";
    else if (lacks(kNeedsObjectList) && !(selectedBucket_ && selectedBucket_->objectListLoaded))
      problem = u"Failed: Bucket full information not downloaded yet. Call the Refresh Object List "
               u"action first.";
    else if (lacks(kNeedsObject) && !selectedObject_)
      problem = u"Failed: No valid object selected yet.";
    else
      selection = Selection{selectedProject_, selectedBucket_, selectedObject_};
  }
  // Reported off the model's lock: the error queue has a lock of its own.
  if (problem) {
    if (report) ReportError(problem, actionText);
    return std::nullopt;
  }
  return selection;
}

bool Extension::CheckLoggedIn(std::u16string_view actionText, bool report) {
  return CheckedSelection(kNeedsLogin, actionText, report).has_value();
}

bool Extension::CheckProjectSelected(std::u16string_view actionText, bool report) {
  return CheckedSelection(kNeedsProject, actionText, report).has_value();
}

bool Extension::CheckBucketListLoaded(std::u16string_view actionText, bool report) {
  return CheckedSelection(kNeedsBucketList, actionText, report).has_value();
}

bool Extension::CheckBucketSelected(std::u16string_view actionText, bool report) {
  return CheckedSelection(kNeedsBucket, actionText, report).has_value();
}

bool Extension::CheckBucketFullInfo(std::u16string_view actionText, bool report) {
  return CheckedSelection(kNeedsObjectList, actionText, report).has_value();
}

bool Extension::CheckObjectSelected(std::u16string_view actionText, bool report) {
  return CheckedSelection(kNeedsObject, actionText, report).has_value();
}

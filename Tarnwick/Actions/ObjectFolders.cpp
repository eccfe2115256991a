// Object lists by name prefix, and the folders a delimiter makes of them.
#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Project.h"

namespace {

constexpr std::uint16_t kOnFolderLoop = 18;

}  // namespace

// The list and its records follow the rules of the whole list: the bucket's
// list holds the prefix's objects only, and counts as downloaded.
void Extension::Objects_RefreshByPrefix(const char16_t* prefix, const char16_t* delimiter) {
  constexpr char16_t kText[] = u"Rebuilding object list by prefix in current bucket";
  if (const auto selection =
          CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true))
    RefreshObjectList(selection->bucket, prefix, delimiter);
}

// As the object loop: the folder list is read again before every step, and
// nothing is restored afterwards.
void Extension::Folders_Loop() {
  constexpr char16_t kText[] = u"Looping folders of current bucket";
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true);
  if (!selection) return;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  for (std::size_t i = 0;; ++i) {
    {
      Lock hold(dataLock_);
      if (i >= bucket->folders.size()) return;
      currentFolder_ = bucket->folders[i];
    }
    if (!Trigger(kOnFolderLoop)) return;  // destroyed by the event
  }
}

std::int32_t Extension::Bucket_FolderCount() {
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, u"", false);
  if (!selection) return -1;
  Lock hold(dataLock_);
  return static_cast<std::int32_t>(selection->bucket->folders.size());
}

HostText Extension::Bucket_FolderName(std::int32_t index) {
  std::u16string name;
  if (const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, u"", false)) {
    Lock hold(dataLock_);
    const auto& folders = selection->bucket->folders;
    if (index >= 0 && static_cast<std::size_t>(index) < folders.size()) name = folders[index];
  }
  return ReturnText(name);
}

HostText Extension::Folder_Name() {
  std::u16string name;
  {
    Lock hold(dataLock_);
    name = currentFolder_;
  }
  return ReturnText(name);
}

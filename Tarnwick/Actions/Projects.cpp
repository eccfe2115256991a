// The project list, its selection and its loops.
#include "../Extension.h"
#include "../Records/Project.h"
#include "../Replies/ProjectListReader.h"

namespace {

constexpr char16_t kRefreshText[] = u"Refreshing project list";
constexpr std::uint16_t kOnProjectLoop = 3;

std::shared_ptr<Extension::Project> ProjectFromListing(const ListedProject& entry) {
  auto project = std::make_shared<Extension::Project>();
  project->id = Utf16(entry.id);
  project->friendlyName = Utf16(entry.friendlyName);
  project->numericId = Utf16(entry.numericId);
  project->encodedId = UrlEncodeText(project->id);
  return project;
}

bool IsDigits(std::u16string_view text) {
  for (const char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

std::u16string Quoted(std::u16string_view text) {
  return u"\"" + std::u16string(text) + u"\"";
}

}  // namespace

void Extension::Projects_Refresh() {
  if (!CheckLoggedIn(kRefreshText, true)) return;
  // Every page is read before the model changes, so a page that fails leaves
  // the list as it was.
  struct Paging {
    ProjectListPage page;
    bool read = false;
  };
  auto self = shared_from_this();
  std::vector<ListedProject> listed;
  std::optional<std::int64_t> totalItems;
  std::string pageToken;
  for (;;) {
    // Shared with the reply's step: a chain may outlive this frame when it
    // ends by its deadline.
    auto paging = std::make_shared<Paging>();
    const std::string target = pageToken.empty() ? "" : "?pageToken=" + PercentEncode(pageToken);
    Wait(SendRequest(pipeline_.RegistryClient(), MakeRequest(web::http::methods::GET, target),
                     kRefreshText,
                     [paging](const JsonValue& reply) {
                       paging->page = ReadProjectListPage(reply);
                       paging->read = true;
                     },
                     pipeline_.ListReplyLimit()));
    if (!paging->read || stopTransfers_->load()) return;
    ProjectListPage& page = paging->page;
    if (page.totalItems) totalItems = page.totalItems;
    listed.insert(listed.end(), std::make_move_iterator(page.projects.begin()),
                  std::make_move_iterator(page.projects.end()));
    if (page.nextPageToken.empty()) break;
    pageToken = std::move(page.nextPageToken);
  }
  PublishProjects(listed, CountMatches(totalItems, listed.size()));
}

void Extension::PublishProjects(const std::vector<ListedProject>& entries, bool countMatches) {
  std::vector<std::shared_ptr<Project>> listed;
  if (countMatches) {
    listed.reserve(entries.size());
    for (const ListedProject& entry : entries) listed.push_back(ProjectFromListing(entry));
  }
  // With "Get full info on every project" ticked, each project gets its full
  // bucket list while nothing else can see the record; the waits hold no lock.
  if (fullInfoOnEveryProject_)
    for (const auto& project : listed) {
      if (stopTransfers_->load()) return;
      RefreshBucketList(project);  // a failure is reported; the project stays without its list
    }

  Lock hold(dataLock_);
  const std::shared_ptr<Project> previous = selectedProject_;
  projects_.clear();
  if (!countMatches) {
    ReportError(u"Total items footer does not match content's decoded array size.", kRefreshText);
    return;
  }
  projects_ = std::move(listed);
  if (previous) {
    selectedProject_.reset();
    for (const auto& project : projects_)
      if (project->id == previous->id) {
        selectedProject_ = project;
        break;
      }
  }
}

template <typename Field>
void Extension::LoopProjects(const char16_t* prefix, Field field) {
  for (std::size_t i = 0;; ++i) {
    {
      Lock hold(dataLock_);
      if (i >= projects_.size()) return;
      const std::shared_ptr<Project>& project = projects_[i];
      if (!StartsWithIgnoringAsciiCase((*project).*field, prefix)) continue;
      selectedProject_ = project;
      selectedBucket_.reset();
      selectedObject_.reset();
    }
    // No lock is held while the loop's events run: they may call actions
    // that wait for continuations which take dataLock.
    if (!Trigger(kOnProjectLoop)) return;
  }
}

void Extension::Projects_LoopByName(const char16_t* prefix) {
  if (!CheckLoggedIn(u"Listing projects by name", true)) return;
  LoopProjects(prefix, &Project::friendlyName);
}

void Extension::Projects_LoopByID(const char16_t* prefix) { LoopProjects(prefix, &Project::id); }

std::shared_ptr<Extension::Project> Extension::FindProject(std::u16string_view text,
                                                std::u16string Project::*field, bool ignoreCase) {
  Lock hold(dataLock_);
  for (const auto& project : projects_) {
    const std::u16string& value = (*project).*field;
    if (ignoreCase ? EqualsIgnoringAsciiCase(value, text) : value == text) return project;
  }
  return nullptr;
}

bool Extension::IsOnlyWhitespace(std::u16string_view text) const {
  return text.find_first_not_of(whitespaceChars_) == std::u16string_view::npos;
}

// A4 and A5: the same rules on different fields, with texts of their own.
void Extension::SelectProjectByText(std::u16string_view wanted, std::u16string Project::*field,
                                    const ProjectSelectionTexts& texts) {
  if (!CheckLoggedIn(texts.actionText, true)) {
    if (texts.notLoggedIn != nullptr) ReportError(texts.notLoggedIn, texts.actionText);
    return;
  }
  if (wanted.empty()) return ReportError(texts.blank, texts.actionText);
  if (IsOnlyWhitespace(wanted)) return ReportError(texts.onlyWhitespace, texts.actionText);
  if (auto project = FindProject(wanted, field, true)) {
    Lock hold(dataLock_);
    selectedProject_ = std::move(project);
    return;
  }
  ReportError(texts.notFound + Quoted(wanted) + u".", texts.actionText);
}

void Extension::Project_SelectByName(const char16_t* name) {
  SelectProjectByText(name, &Project::friendlyName,
                      {u"Selecting project by name", nullptr,
                       u"Can't select a project with a blank name.",
                       u"Project name contains solely whitespace.",
                       u"Couldn't find a project with a name "});
}

void Extension::Project_SelectByID(const char16_t* id) {
  SelectProjectByText(id, &Project::id,
                      {u"Selecting project by id", u"Can't select a project, not logged in.",
                       u"Can't select a project with a blank id.",
                       u"Project id contains solely whitespace.",
                       u"Couldn't find a project with ID "});
}

void Extension::Project_SelectByNumber(const char16_t* number) {
  constexpr char16_t kText[] = u"Selecting project by number";
  {
    Lock hold(dataLock_);
    selectedProject_.reset();
    selectedBucket_.reset();
    selectedObject_.reset();
  }
  if (!CheckLoggedIn(kText, true)) return;
  const std::u16string_view wanted(number);
  if (wanted.empty()) return ReportError(u"Can't select a project with a blank number.", kText);
  if (!IsDigits(wanted))
    return ReportError(u"Project number contains a non-numeric character.", kText);
  if (auto project = FindProject(wanted, &Project::numericId, false)) {
    Lock hold(dataLock_);
    selectedProject_ = std::move(project);
    return;
  }
  ReportError(u"Couldn't find a project with number #" + std::u16string(wanted) + u".", kText);
}

// A project "exists" when one is listed with that friendly name, ignoring the
// case of A-Z, as buckets and objects are found by name.
bool Extension::Project_Exists(const char16_t* name) {
  if (!CheckLoggedIn(u"Testing if a project exists", true)) return false;
  return FindProject(name, &Project::friendlyName, true) != nullptr;
}

std::int32_t Extension::Projects_Count() {
  if (!CheckLoggedIn(u"Reading number of projects", false)) return 0;
  Lock hold(dataLock_);
  return static_cast<std::int32_t>(projects_.size());
}

HostText Extension::ProjectText(std::u16string_view actionText, std::u16string Project::*field) {
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject, actionText, false);
  if (!selection) return ReturnText(u"");
  std::u16string text;
  {
    Lock hold(dataLock_);
    text = (*selection->project).*field;
  }
  return ReturnText(text);
}

HostText Extension::Project_Name() {
  return ProjectText(u"Reading current project name", &Project::friendlyName);
}

HostText Extension::Project_ID() { return ProjectText(u"Reading current project ID", &Project::id); }

HostText Extension::Project_Number() {
  return ProjectText(u"Reading current project number", &Project::numericId);
}

std::int32_t Extension::Project_BucketCount() {
  constexpr char16_t kText[] = u"Reading current project's number of buckets";
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList, kText, false);
  if (!selection) return 0;
  Lock hold(dataLock_);
  return static_cast<std::int32_t>(selection->project->buckets.size());
}

// The bucket reader over a bucket resource or each item of a list page, with
// the analytics group's access and the lifecycle rules inside it.
#include "Records/Bucket.h"
#include "Records/Project.h"
#include "ReplyJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = ParseReply(data, size);
  if (!reply) return 0;
  static const auto project = std::make_shared<Extension::Project>();
  EachResource(*reply, [](const web::json::value& resource) {
    try {
      ReadBucket(resource, project, u"cloud-storage-analytics@storage.local");
    } catch (const UnexpectedReply&) {
    } catch (const RecordReadError&) {
    } catch (const web::json::json_exception&) {
    }
  });
  return 0;
}

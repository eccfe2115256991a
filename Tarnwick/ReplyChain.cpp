// The standard reply chain: send, read the reply as JSON, then either report
// the service's error or hand the value to the continuation. Every other way a
// chain can end becomes an error event here too.
#include <cpprest/http_msg.h>

#include <system_error>

#include "Extension.h"
#include "Functions.h"

namespace {

// One reply, read but not yet judged. json stays null when there is no usable body, and
// bodyProblem then tells a faulty body from an absent one.
struct Reply {
  web::http::status_code status = 0;
  std::string reason;
  JsonValue json;
  std::string bodyProblem;  // why the body is not usable JSON, or empty
};

bool IsJsonMediaType(const std::string& contentType) {
  const std::string type = contentType.substr(0, contentType.find(';'));
  return type == "application/json" || type.find("+json") != std::string::npos ||
         type == "text/json" || type == "application/x-json" || type == "text/x-json" ||
         type == "text/javascript" || type == "application/javascript" ||
         type == "application/x-javascript";
}

pplx::task<Reply> ReadReply(web::http::http_response response) {
  return response.extract_json().then([response](pplx::task<JsonValue> body) {
    Reply reply;
    reply.status = response.status_code();
    reply.reason = response.reason_phrase();
    try {
      reply.json = body.get();
    } catch (const web::json::json_exception& e) {
      reply.bodyProblem = std::string("The service's reply is not valid JSON: ") + e.what();
    } catch (const web::http::http_exception&) {
      const std::string type = response.headers().content_type();
      if (IsJsonMediaType(type)) throw;  // the body broke off: a transport failure
      reply.bodyProblem = "The service's reply is not JSON (Content-Type \"" + type + "\").";
    }
    return reply;
  });
}

bool HasErrorMember(const JsonValue& json) { return json.is_object() && json.has_field("error"); }

}  // namespace

pplx::task<void> Extension::SendRequest(std::shared_ptr<HttpClient> client,
                                        web::http::http_request request,
                                        std::u16string actionText, ReplyHandler onReply,
                                        ErrorMember errorMember) {
  if (!client) {
    ReportError(Utf16(pipeline_.ConfigurationError()), actionText);
    return pplx::task_from_result();
  }
  auto self = shared_from_this();
  pplx::task<Reply> reply;
  try {
    reply = client->request(request).then(ReadReply);
  } catch (...) {
    ReportFailure(std::current_exception(), actionText);
    return pplx::task_from_result();
  }
  return reply.then([self, actionText, onReply, errorMember](pplx::task<Reply> done) {
    try {
      const Reply reply = done.get();
      if (HasErrorMember(reply.json) && errorMember == ErrorMember::Report) {
        self->ReportServiceError(reply.json.at("error"), actionText);
      } else if (reply.status >= 400 && !HasErrorMember(reply.json)) {
        // A refusal without an error object is still a refusal.
        self->ReportError(u"HTTP Error " + Utf16(std::to_string(reply.status)) + u":\r\n" +
                              Utf16(reply.reason),
                          actionText);
      } else if (!reply.bodyProblem.empty()) {
        self->ReportError(Utf16(reply.bodyProblem), actionText);
      } else {
        onReply(reply.json);
      }
    } catch (...) {
      self->ReportFailure(std::current_exception(), actionText);
    }
  });
}

void Extension::ReportServiceError(const JsonValue& error, std::u16string_view actionText) {
  // A malformed error object makes ReadServiceError throw; within the chain that is then reported
  // as an unexpected reply.
  ReportServiceError(ReadServiceError(error), actionText);
}

// The number shown is the code from the error object, which need not equal the HTTP status.
void Extension::ReportServiceError(const ServiceError& error, std::u16string_view actionText) {
  ReportError(u"HTTP Error " + Utf16(std::to_string(error.code)) + u":\r\n" +
                  Utf16(error.message),
              actionText);
}

void Extension::ReportFailure(std::exception_ptr failure, std::u16string_view actionText) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const web::http::http_exception& e) {
    const std::string what = e.what();
    if (e.error_code() == std::errc::timed_out) {
      text = "The service did not answer within " +
             std::to_string(pipeline_.Config().requestTimeout.count()) + " seconds.";
    } else if (what.find("certificate") != std::string::npos ||
               what.find("handshake") != std::string::npos) {
      text = "The service's certificate could not be verified (" + what + ").";
    } else {
      text = "The connection to the service at " + pipeline_.Config().serviceOrigin +
             " failed (" + what + ").";
    }
  } catch (const UnexpectedReply& e) {
    text = std::string("The service's reply is not what was expected: ") + e.what() + ".";
  } catch (const web::json::json_exception& e) {
    text = std::string("The service's reply is not what was expected: ") + e.what() + ".";
  } catch (const std::exception& e) {
    text = std::string("The request failed: ") + e.what();
  } catch (...) {
    text = "The request failed for an unknown reason.";
  }
  ReportError(Utf16(text), actionText);
}

// Blocks until the chain has ended. The caller must not hold dataLock_: a continuation such as
// OnProjectListReply takes it, and each would wait for the other.
void Extension::Wait(pplx::task<void> chain) {
  try {
    chain.wait();
  } catch (...) {
    // Every failure of a chain was already reported by the chain itself.
  }
}

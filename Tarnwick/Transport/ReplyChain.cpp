// The standard reply chain: send, read the reply as JSON, then either report
// the service's error or hand the value to the continuation. Every other way a
// chain can end becomes an error event here too.
#include <cpprest/http_msg.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <system_error>

#include "../Extension.h"
#include "../System/Text.h"

namespace {

struct Reply {
  web::http::status_code status = 0;
  std::string reason;
  JsonValue json;
  std::string bodyProblem;  // why the body is not usable JSON, or empty
};

std::string Lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The media types read as JSON: those the HTTP library knows, and every
// structured type with the "+json" suffix (application/problem+json).
bool IsJsonMediaType(const std::string& contentType) {
  std::string type = Lowercase(contentType.substr(0, contentType.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  const std::string suffix = "+json";
  return type == "application/json" || type == "text/json" || type == "application/x-json" ||
         type == "text/x-json" || type == "text/javascript" || type == "application/javascript" ||
         type == "application/x-javascript" ||
         (type.size() > suffix.size() &&
          type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// An empty body, or one without a Content-Type, reads as JSON null.
Reply ReadJson(const HttpReply& http) {
  Reply reply;
  reply.status = http.status;
  reply.reason = http.reason;
  if (http.body.empty() || http.contentType.empty()) return reply;
  if (!IsJsonMediaType(http.contentType)) {
    reply.bodyProblem = "The service's reply is not JSON (Content-Type \"" + http.contentType + "\").";
    return reply;
  }
  try {
    reply.json = JsonValue::parse(http.body);
  } catch (const web::json::json_exception& e) {
    reply.bodyProblem = std::string("The service's reply is not valid JSON: ") + e.what();
  }
  return reply;
}

// The handshake failed because the server's certificate did not verify; the
// library passes OpenSSL's error code on as the failure's value.
bool IsCertificateFailure(const web::http::http_exception& failure) {
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(failure.error_code().value()));
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

bool HasErrorMember(const JsonValue& json) { return json.is_object() && json.has_field(U("error")); }

}  // namespace

pplx::task<void> Extension::SendRequest(std::shared_ptr<HttpClient> client,
                                        web::http::http_request request,
                                        std::u16string actionText, ReplyHandler onReply,
                                        ReplyLimit limit, ErrorMember errorMember) {
  if (!client) {
    ReportError(Utf16(pipeline_.ConfigurationError()), actionText);
    return pplx::task_from_result();
  }
  pplx::task<HttpReply> reply;
  try {
    reply = pipeline_.Send(client, std::move(request), limit);
  } catch (...) {
    ReportFailure(std::current_exception(), actionText);
    return pplx::task_from_result();
  }
  return ChainReply(std::move(reply), std::move(actionText), std::move(onReply), errorMember);
}

pplx::task<void> Extension::ChainReply(pplx::task<HttpReply> reply, std::u16string actionText,
                                       ReplyHandler onReply, ErrorMember errorMember) {
  auto self = shared_from_this();
  return reply.then([self, actionText, onReply, errorMember](pplx::task<HttpReply> done) {
    try {
      const Reply reply = ReadJson(done.get());
      if (HasErrorMember(reply.json) && errorMember == ErrorMember::Report) {
        self->ReportServiceError(reply.json.at(U("error")), actionText);
      } else if (IsRedirect(reply.status) || (reply.status >= 400 && !HasErrorMember(reply.json))) {
        // A refusal without an error object is still a refusal, and a
        // redirect, never followed, is one whatever its body.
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
  ReportServiceError(ReadServiceError(error), actionText);
}

void Extension::ReportServiceError(const ServiceError& error, std::u16string_view actionText) {
  ReportError(u"HTTP Error " + Utf16(std::to_string(error.code)) + u":\r\n" +
                  Utf16(error.message),
              actionText);
}

void Extension::ReportFailure(std::exception_ptr failure, std::u16string_view actionText) {
  ReportError(FailureText(failure), actionText);
}

std::u16string Extension::FailureText(std::exception_ptr failure) {
  std::string text;
  const long long seconds = pipeline_.Config().requestTimeout.count();
  const std::string timedOut = "The service did not answer within " + std::to_string(seconds) +
                               (seconds == 1 ? " second." : " seconds.");
  try {
    std::rethrow_exception(failure);
  } catch (const RequestTimedOut&) {
    text = timedOut;
  } catch (const ReplyTooLarge& e) {
    text = e.declared ? "The service's reply is too large: it declares " + std::to_string(*e.declared) +
                            " bytes, and at most " + LimitText(e.limit) + " are read for it."
                      : "The service's reply is too large: it was cut off after " + LimitText(e.limit) +
                            ", the most that are read for it.";
  } catch (const HeadersTooLarge&) {
    text = "The service's reply is too large: its status line and headers pass " +
           LimitText({HeadersTooLarge::kCeiling, nullptr}) + ", the most that are read for them.";
  } catch (const web::http::http_exception& e) {
    const std::string what = e.what();
    if (e.error_code() == std::errc::timed_out) {
      text = timedOut;
    } else if (IsCertificateFailure(e)) {
      const std::string& caFile = pipeline_.Config().caFile;
      text = "The service's certificate could not be verified (" + what + "); trusted were " +
             (caFile.empty() ? std::string("the system's certificate authorities only (TARNWICK_CA_FILE is not set).")
                             : "the system's certificate authorities and those of the CA file \"" + caFile +
                                   "\" (TARNWICK_CA_FILE).");
    } else {
      text = "The connection to the service at " + pipeline_.Config().serviceOrigin +
             " failed (" + what + ").";
    }
  } catch (const digest::DigestMismatch& e) {
    text = e.what();
  } catch (const UnexpectedReply& e) {
    text = std::string("The service's reply is not what was expected: ") + e.what() + ".";
  } catch (const web::json::json_exception& e) {
    text = std::string("The service's reply is not what was expected: ") + e.what() + ".";
  } catch (const std::exception& e) {
    text = std::string("The request failed: ") + e.what();
  } catch (...) {
    text = "The request failed for an unknown reason.";
  }
  return Utf16(text);
}

std::string Extension::LimitText(const ReplyLimit& limit) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  std::string unit;
  if (limit.bytes % kMiB == 0) unit = std::to_string(limit.bytes / kMiB) + " MiB";
  else if (limit.bytes % kKiB == 0) unit = std::to_string(limit.bytes / kKiB) + " KiB";
  if (limit.setting != nullptr) unit += (unit.empty() ? "set by " : ", set by ") + std::string(limit.setting);
  return std::to_string(limit.bytes) + " bytes" + (unit.empty() ? "" : " (" + unit + ")");
}

void Extension::Wait(pplx::task<void> chain) {
  try {
    chain.wait();
  } catch (...) {
    // Every failure of a chain was already reported by the chain itself.
  }
}

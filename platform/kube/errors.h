#ifndef PLATFORM_KUBE_ERRORS_H_
#define PLATFORM_KUBE_ERRORS_H_

// Errors of the API server, kept whole (the Status object of the response)
// and classified the way every caller needs: not found, conflict, ...

#include <nlohmann/json.hpp>
#include <string>

#include "platform/status/status.h"

namespace platform::kube {

// Attached to every error that came from an HTTP answer of the API server.
class APIStatusError : public ErrorDetail {
 public:
  // HTTP status code of the answer.
  int code = 0;
  // The meta/v1 Status object of the body; for a body that is not a Status
  // one is synthesised (reason from the code, message from the body).
  nlohmann::json status;
  // "NotFound", "Conflict", ... (status.reason).
  std::string Reason() const;
  std::string Message() const;
  // status.details.causes[*].type contains `cause_type`.
  bool HasCause(const std::string& cause_type) const;
};

// Attached to errors where the server could not be reached at all.
class TransportError : public ErrorDetail {
 public:
  // libcurl result code.
  int curl_code = 0;
  bool connection_refused = false;
  bool timed_out = false;
};

// Builds the error of an HTTP answer with code `code` and `body`.
Status ErrorFromResponse(int code, const std::string& body, const std::string& content_type);
// Builds an API error from a Status object (as a watch ERROR event carries).
Status ErrorFromStatusObject(const nlohmann::json& status);
// A new API error with the given values; used by callers and fakes to build
// errors that read like the server's.
Status NewAPIError(int code, const std::string& reason, const std::string& message,
                   const std::string& group = "", const std::string& kind = "",
                   const std::string& name = "");
// Replaces the message of an API error (keeping code, reason and details);
// other errors come back unchanged.
Status WithAPIMessage(const Status& err, const std::string& message);

// The API detail in the chain, or nullptr.
const APIStatusError* APIStatus(const Status& s);
std::string ReasonForError(const Status& s);

bool IsNotFound(const Status& s);
bool IsConflict(const Status& s);
bool IsAlreadyExists(const Status& s);
bool IsInvalid(const Status& s);
// An Invalid answer that says a field may not change (a cause of the field
// validation: "field is immutable", "may not change once set"), as opposed
// to other invalid values or an admission denial.
bool IsImmutableFieldChange(const Status& s);
bool IsForbidden(const Status& s);
bool IsUnauthorized(const Status& s);
bool IsBadRequest(const Status& s);
bool IsMethodNotSupported(const Status& s);
// A resourceVersion too old to serve: any 410, or reason "Gone" or
// "Expired" whatever the code.
bool IsGone(const Status& s);
// Reason "Expired", or 410 with a reason the API does not define.
bool IsResourceExpired(const Status& s);
// "Too large resource version" (504 with cause ResourceVersionTooLarge).
bool IsTooLargeResourceVersion(const Status& s);
inline bool IsResourceVersionTooLarge(const Status& s) { return IsTooLargeResourceVersion(s); }
// Server time-outs (504/reason Timeout) and client-side time-outs.
bool IsTimeout(const Status& s);
bool IsServerTimeout(const Status& s);
bool IsTooManyRequests(const Status& s);
bool IsInternalError(const Status& s);
bool IsServiceUnavailable(const Status& s);
bool IsConnectionRefused(const Status& s);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_ERRORS_H_

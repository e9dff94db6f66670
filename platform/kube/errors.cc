#include "platform/kube/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/kube/gojson.h"

namespace platform::kube {

namespace {

// The reason the Go client assigns to a bare HTTP code.
std::string ReasonForCode(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

std::string DefaultMessage(int code, const std::string& body) {
  switch (code) {
    case 404:
      return "the server could not find the requested resource";
    case 401:
      return "Unauthorized";
    case 403:
      return "forbidden";
    case 409:
      return "the server reported a conflict";
    case 410:
      return "the server has asked for the client to provide credentials";
    case 500:
      return "an error on the server (\"" + body + "\") has prevented the request from succeeding";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted";
    default:
      return "the server responded with the status code " + std::to_string(code) +
             " but did not return more information";
  }
}

// The code a Status reads as. A body may come from anywhere (a proxy, an
// aggregated server), so each field is read with its type checked: a code
// of another type is absent (nullopt), and a number that is not a whole one
// from 0 to 999 is unknown (0).
std::optional<int> CodeOf(const nlohmann::json& status) {
  auto it = status.find("code");
  if (it == status.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v <= 999 ? static_cast<int>(v) : 0;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    return v >= 0 && v <= 999 ? static_cast<int>(v) : 0;
  }
  // Compared before any conversion: a float out of an integer's range
  // does not convert.
  const double v = it->get<double>();
  if (!(v >= 0 && v <= 999) || v != std::floor(v)) return 0;
  return static_cast<int>(v);
}

// A string field of `j`, or "" when absent or of another type.
std::string StringField(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// `status` with "code" set to `code`.
Status Make(nlohmann::json status, int code) {
  auto d = std::make_shared<APIStatusError>();
  d->code = code;
  status["code"] = code;
  d->status = std::move(status);
  std::string msg = d->Message();
  if (msg.empty()) msg = "unknown (" + std::to_string(d->code) + ")";
  return Status::Error(msg, d);
}

}  // namespace

std::string APIStatusError::Reason() const {
  return status.is_object() ? StringField(status, "reason") : "";
}

std::string APIStatusError::Message() const {
  return status.is_object() ? StringField(status, "message") : "";
}

bool APIStatusError::HasCause(const std::string& cause_type) const {
  auto d = status.find("details");
  if (d == status.end() || !d->is_object()) return false;
  auto c = d->find("causes");
  if (c == d->end() || !c->is_array()) return false;
  for (const auto& cause : *c) {
    if (cause.is_object() && StringField(cause, "reason") == cause_type) return true;
  }
  return false;
}

Status ErrorFromResponse(int code, const std::string& body, const std::string& content_type) {
  if (content_type.find("json") != std::string::npos) {
    auto parsed = ParseJSON(body);
    if (parsed.ok() && parsed->is_object() && StringField(*parsed, "kind") == "Status") {
      // The answer's own code stands in for one the body lacks or garbles.
      const int body_code = CodeOf(*parsed).value_or(0);
      return Make(std::move(*parsed), body_code != 0 ? body_code : code);
    }
  }
  // Not a Status (a plain-text 404 from an aggregated server or a proxy):
  // build one from the code, keeping the body as the message's detail.
  nlohmann::json s = {{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"status", "Failure"},
                      {"code", code},
                      {"reason", ReasonForCode(code)}};
  // A message (which is logged) quotes at most this much of the body, cut
  // where no UTF-8 sequence is split.
  constexpr size_t kMaxQuoted = 1024;
  size_t quoted = std::min(body.size(), kMaxQuoted);
  while (quoted < body.size() && quoted > 0 &&
         (static_cast<unsigned char>(body[quoted]) & 0xC0) == 0x80) {
    --quoted;
  }
  const std::string detail = body.substr(0, quoted);
  std::string msg = DefaultMessage(code, detail);
  if (!detail.empty() && code != 500) msg += " (" + detail + ")";
  s["message"] = msg;
  return Make(std::move(s), code);
}

Status ErrorFromStatusObject(const nlohmann::json& status) {
  nlohmann::json s = status.is_object() ? status : nlohmann::json::object();
  const int code = CodeOf(s).value_or(500);
  return Make(std::move(s), code);
}

Status NewAPIError(int code, const std::string& reason, const std::string& message,
                   const std::string& group, const std::string& kind, const std::string& name) {
  nlohmann::json s = {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"},
                      {"code", code},     {"reason", reason},   {"message", message}};
  if (!group.empty() || !kind.empty() || !name.empty()) {
    s["details"] = {{"group", group}, {"kind", kind}, {"name", name}};
  }
  return Make(std::move(s), code);
}

Status WithAPIMessage(const Status& err, const std::string& message) {
  const APIStatusError* d = APIStatus(err);
  if (d == nullptr) return err;
  nlohmann::json s = d->status;
  s["message"] = message;
  return Make(std::move(s), d->code);
}

const APIStatusError* APIStatus(const Status& s) { return s.Find<APIStatusError>(); }

std::string ReasonForError(const Status& s) {
  const APIStatusError* d = APIStatus(s);
  return d == nullptr ? "" : d->Reason();
}

namespace {
bool ReasonOrCode(const Status& s, const char* reason, int code) {
  const APIStatusError* d = APIStatus(s);
  if (d == nullptr) return false;
  std::string r = d->Reason();
  if (r == reason) return true;
  // A reason the API does not define falls back to the code.
  static const char* const kKnown[] = {"Unauthorized",
                                       "Forbidden",
                                       "NotFound",
                                       "AlreadyExists",
                                       "Conflict",
                                       "Gone",
                                       "Invalid",
                                       "ServerTimeout",
                                       "StoreReadError",
                                       "Timeout",
                                       "TooManyRequests",
                                       "BadRequest",
                                       "MethodNotAllowed",
                                       "NotAcceptable",
                                       "RequestEntityTooLarge",
                                       "UnsupportedMediaType",
                                       "InternalError",
                                       "Expired",
                                       "ServiceUnavailable"};
  for (const char* k : kKnown) {
    if (r == k) return false;
  }
  return d->code == code;
}
}  // namespace

bool IsNotFound(const Status& s) { return ReasonOrCode(s, "NotFound", 404); }
bool IsConflict(const Status& s) { return ReasonOrCode(s, "Conflict", 409); }
bool IsAlreadyExists(const Status& s) { return ReasonForError(s) == "AlreadyExists"; }
bool IsInvalid(const Status& s) { return ReasonOrCode(s, "Invalid", 422); }
bool IsImmutableFieldChange(const Status& s) {
  if (!IsInvalid(s)) return false;
  const nlohmann::json& st = APIStatus(s)->status;
  auto d = st.find("details");
  if (d == st.end() || !d->is_object()) return false;
  auto c = d->find("causes");
  if (c == d->end() || !c->is_array()) return false;
  for (const auto& cause : *c) {
    if (!cause.is_object()) continue;
    auto reason = cause.find("reason");
    auto message = cause.find("message");
    if (reason == cause.end() || !reason->is_string() || message == cause.end() ||
        !message->is_string()) {
      continue;
    }
    // Admission denials carry causes without a field validation reason.
    const auto& r = reason->get_ref<const std::string&>();
    if (r != "FieldValueInvalid" && r != "FieldValueForbidden") continue;
    // The two wordings of the API server's validation (the second one, for
    // example, for a Service's cluster IPs).
    const auto& m = message->get_ref<const std::string&>();
    if (m.find("field is immutable") != std::string::npos ||
        m.find("may not change once set") != std::string::npos) {
      return true;
    }
  }
  return false;
}
bool IsForbidden(const Status& s) { return ReasonOrCode(s, "Forbidden", 403); }
bool IsUnauthorized(const Status& s) { return ReasonOrCode(s, "Unauthorized", 401); }
bool IsBadRequest(const Status& s) { return ReasonOrCode(s, "BadRequest", 400); }
bool IsMethodNotSupported(const Status& s) { return ReasonOrCode(s, "MethodNotAllowed", 405); }
bool IsGone(const Status& s) {
  // Any 410: older aggregated servers answer "Gone", others give no reason.
  const APIStatusError* d = APIStatus(s);
  if (d != nullptr && d->code == 410) return true;
  return ReasonForError(s) == "Gone" || IsResourceExpired(s);
}
bool IsResourceExpired(const Status& s) { return ReasonOrCode(s, "Expired", 410); }
bool IsTooLargeResourceVersion(const Status& s) {
  const APIStatusError* d = APIStatus(s);
  if (d == nullptr) return false;
  if (d->HasCause("ResourceVersionTooLarge")) return true;
  return d->Message().find("Too large resource version") != std::string::npos;
}
bool IsServerTimeout(const Status& s) { return ReasonForError(s) == "ServerTimeout"; }
bool IsTimeout(const Status& s) {
  if (ReasonOrCode(s, "Timeout", 504)) return true;
  const TransportError* t = s.Find<TransportError>();
  return t != nullptr && t->timed_out;
}
bool IsTooManyRequests(const Status& s) { return ReasonOrCode(s, "TooManyRequests", 429); }
bool IsInternalError(const Status& s) { return ReasonOrCode(s, "InternalError", 500); }
bool IsServiceUnavailable(const Status& s) { return ReasonOrCode(s, "ServiceUnavailable", 503); }
bool IsConnectionRefused(const Status& s) {
  const TransportError* t = s.Find<TransportError>();
  return t != nullptr && t->connection_refused;
}

}  // namespace platform::kube

#include "platform/status/catch.h"

namespace platform {

std::optional<std::string> CurrentExceptionText() {
  try {
    throw;
  } catch (const Status& s) {
    return s.message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s != nullptr ? s : "<nil>");
  } catch (...) {
    return std::nullopt;
  }
}

Status ErrorFromCurrentException(const ThrowTexts& texts) {
  try {
    throw;
  } catch (const Status& s) {
    // Already an error value: thrown rather than returned, it stays itself.
    if (!s.ok()) return s;
  } catch (...) {
  }
  std::optional<std::string> text = CurrentExceptionText();
  if (!text && !texts.unknown_error.empty()) return Status::Error(std::string(texts.unknown_error));
  std::string out(texts.prefix);
  out += text ? *text : "unknown exception";
  out += texts.suffix;
  return Status::Error(std::move(out));
}

}  // namespace platform

#ifndef PLATFORM_TEMPLATE_ZONE_H_
#define PLATFORM_TEMPLATE_ZONE_H_

// Time zones of the system's tz database, read and looked up as Go's time
// package does: the transitions of the zone file, and past the last one the
// rule of its footer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::template_::internal_ {

class Zone {
 public:
  // The zone `name` of /usr/share/zoneinfo; nullopt when the name is
  // refused (absolute, with "..", "localtime") or its file is missing or
  // not zone data. "" and "UTC" are UTC without reading a file. The bytes
  // read go to `*bytes_read` when given.
  static std::optional<Zone> Load(std::string_view name, size_t* bytes_read = nullptr);
  // The zone read from the bytes of a zone file; nullopt when they are not
  // zone data.
  static std::optional<Zone> FromData(std::string_view data);
  // UTC.
  static Zone UTC();

  // The abbreviation and the offset east of UTC in seconds at the instant
  // `unix_seconds`.
  struct Local {
    std::string name;
    int32_t offset = 0;
  };
  Local Lookup(int64_t unix_seconds) const;

 private:
  struct Type {
    int32_t offset;
    bool dst;
    std::string name;
  };
  struct Transition {
    int64_t when;
    uint8_t type;
  };
  size_t FirstType() const;

  std::vector<Type> types_;
  std::vector<Transition> transitions_;
  // The footer's rule for instants after the last transition.
  std::string extend_;
};

// The civil date and time of `seconds` counted from 1970-01-01 00:00.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  // 0 for Sunday.
  int weekday;
  // 1 for January 1.
  int yday;
};
Civil CivilFromSeconds(int64_t seconds);
// The civil date and time of `seconds` shifted by a zone's `offset`,
// reckoned as the reference language does: in unsigned seconds from its
// epoch of the year -292277022400, so that a time shifted past the int64
// maximum is still dated and one before that epoch wraps round as there.
Civil CivilFromShiftedSeconds(int64_t seconds, int offset);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_ZONE_H_

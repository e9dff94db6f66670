#ifndef PLATFORM_HTTPRULE_PACKAGE_ROUTES_H_
#define PLATFORM_HTTPRULE_PACKAGE_ROUTES_H_

// The compiled routes of one API package. The package's explicit
// initialisation, which main runs before anything else, builds them once;
// afterwards they are only read. Compiling at start rather than on first
// use makes a broken built-in route end the process at once.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace platform::httprule {

template <typename Routes>
class PackageRoutes {
 public:
  // Builds the routes with `make` on the first call; later calls do nothing.
  template <typename Make>
  void Init(Make make) {
    std::call_once(once_, [&] { routes_.emplace(make()); });
  }

  // The routes. Reading them before the package's initialisation is a
  // programming error and ends the process.
  const Routes& Get() const {
    if (!routes_.has_value()) {
      std::fprintf(stderr, "routes read before their package was initialised\n");
      std::abort();
    }
    return *routes_;
  }

 private:
  std::once_flag once_;
  std::optional<Routes> routes_;
};

}  // namespace platform::httprule

#endif  // PLATFORM_HTTPRULE_PACKAGE_ROUTES_H_

#include "platforms/linux/package/checks.hpp"

namespace linux_survey::package_manager::detail {

// Placeholder so the verifier links while the pacman check is written.
CheckOutcome check_pacman(const std::string&, std::span<const std::string>, const CheckContext&) { return {}; }

}  // namespace linux_survey::package_manager::detail

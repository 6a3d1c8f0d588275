#include "support/name_services.hpp"

namespace support {

// PLACEHOLDER (helper C)
std::expected<void, std::string> pin_name_services() { return {}; }

}  // namespace support

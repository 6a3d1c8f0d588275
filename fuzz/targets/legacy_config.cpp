// LegacyConfig: the JSON text of the legacy config.json.
#include "agent/config/legacy.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(legacy_config)(const std::uint8_t* data, std::size_t size) {
    auto parsed = agent::config::LegacyConfig::parse(zorv::fuzz::as_text(data, size));
    if (!parsed) {
        (void)parsed.error().display();
        return 0;
    }
    // The migration's next steps on what was read.
    (void)parsed->to_config_file().to_toml();
    return 0;
}

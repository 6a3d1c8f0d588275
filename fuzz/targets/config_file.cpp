// ConfigFile: the TOML text of config.toml.
#include "agent/config/config_file.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(config_file)(const std::uint8_t* data, std::size_t size) {
    using agent::config::ConfigFile;
    std::string_view text = zorv::fuzz::as_text(data, size);
    auto parsed = ConfigFile::parse(text);
    if (!parsed) {
        (void)parsed.error().display();
        return 0;
    }
    // What was read is written back the way the installer writes it.
    (void)parsed->to_toml();
    return 0;
}

// A memory finding's stored row with its image cut out before it is read:
// the shorter text must read exactly when the row does, to the same finding
// without its bytes.
#include <cstdlib>

#include "agent_types/survey/readers.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(memscan_row_cut)(const std::uint8_t* data, std::size_t size) {
    const std::string_view row = zorv::fuzz::as_text(data, size);
    const auto shorter = agent_types::survey::memscan::data_without_image(row);
    if (!shorter) return 0;
    if (shorter->size() >= row.size()) std::abort();
    auto whole = agent_types::survey::memscan::read_memscan_text(row);
    auto cut = agent_types::survey::memscan::read_memscan_text(*shorter);
    if (whole.has_value() != cut.has_value()) std::abort();
    if (!whole) return 0;
    if (cut->bytes) std::abort();
    whole->bytes.reset();
    if (!(*whole == *cut)) std::abort();
    return 0;
}

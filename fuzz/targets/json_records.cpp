// The JSON reader and the stored-record readers over one parsed value: the
// survey records, their blocks and enumerations, extension definitions and
// the state row.
#include <nlohmann/json.hpp>

#include "agent_types/db/state.hpp"
#include "agent_types/json/reader.hpp"
#include "agent_types/survey/readers.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

namespace json = agent_types::json;
namespace survey = agent_types::survey;

template <class R>
void drop(const R& result) {
    if (!result) (void)result.error().display();
}

void read_all(const json::Value& v) {
    drop(survey::read_memscan_method(v));
    drop(survey::read_event_type(v));
    drop(survey::read_package_manager(v));
    drop(survey::read_signature_type(v));
    drop(survey::read_package(v));
    drop(survey::read_signature(v));
    drop(survey::read_file_hashes(v));
    drop(survey::read_file_times(v));
    drop(survey::process::read_process(v));
    drop(survey::memscan::read_memscan(v));
    drop(survey::user::read_user(v));
    drop(survey::event::read_event(v));
    drop(agent_types::extensions::read_extension_definition(v));
    auto state = agent_types::db::state::State::from_value(v);
    if (state) (void)state->to_json();
}

}  // namespace

ZORV_FUZZ_TARGET(json_records)(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(zorv::fuzz::as_text(data, size));
    if (!value) {
        (void)value.error().display();
        return 0;
    }
    read_all(*value);
    // Arrays of records are read item by item, as the stored lists are.
    if (value->kind() == json::Value::Kind::Array) {
        for (const json::Value& item : value->items()) read_all(item);
        std::vector<nlohmann::json> values;
        for (const json::Value& item : value->items()) values.push_back(json::to_nlohmann(item));
        std::size_t position = 0;
        while (position < values.size()) (void)survey::process::next_stored_process(values, position);
    }
    return 0;
}

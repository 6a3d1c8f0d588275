#pragma once
// `zorv.survey`: artifact and autostart items a script builds and adds to
// the survey that runs it.
//
//   local item = zorv.survey.artifact()
//   item:exe("/bin/ls")                              -- stores the path, hashes the file
//   item:executed("Tue, 01 Jun 2021 08:30:00 +0200") -- "2021-06-01 06:30:00 UTC", nil
//   zorv.survey.add(item)                            -- appends a copy to the run's additions
//
// A `LuaSurveyItem` holds one record as a `SurveyAddition` (index 0 an
// artifact, 1 an autostart). Each method converts all its further arguments
// first, stores the first (or clears the field without one) and returns what
// is stored. The object's C++ part, texts included, is charged to the state.
// A run's additions count at most `ADDITIONS_LIMIT` bytes (run.hpp).
#include "agent_types/extensions/addition.hpp"
#include "response/api_builder.hpp"
#include "response/lua_state.hpp"
#include "response/userdata.hpp"

namespace response {

struct LuaSurveyItem {
    agent_types::extensions::addition::SurveyAddition record;
    // sizeof(LuaSurveyItem) plus the record's texts.
    MemoryCharge charge;
};

extern const UserdataType LUA_SURVEY_ITEM;

// The log target of `exe`'s hashing failures.
inline constexpr std::string_view SURVEY_ITEM_LOG_TARGET = "agent_types::extensions::addition";

// Registration group: the sub-table `zorv.survey`.
void survey_group(Registrar& r);

}  // namespace response

/*
 * Gives the header's two extern userdata types their single definition, shared by the test files
 * that include it.
 */
#include "response/tests/lua_test_api.hpp"

namespace response_testing {

const response::UserdataType TEST_OBJECT = response::userdata_type<TestObject>("TestObject", TEST_OBJECT_METHODS);
const response::UserdataType CHARGED_OBJECT = response::userdata_type<ChargedObject>("ChargedObject", {});

}  // namespace response_testing

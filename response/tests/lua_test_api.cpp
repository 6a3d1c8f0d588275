#include "response/tests/lua_test_api.hpp"

namespace response_testing {

const response::UserdataType TEST_OBJECT = response::userdata_type<TestObject>("TestObject", TEST_OBJECT_METHODS);

}  // namespace response_testing

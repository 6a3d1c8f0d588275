# Sources compiled on their own in a unity build (CMAKE_UNITY_BUILD=ON):
# their names in anonymous namespaces clash with another file of the same
# target. Paths from the top of the tree.
set(ZORV_UNITY_SKIP
  agent/tests/survey_golden_test.cpp
  agent_types/tests/hash_cache_test.cpp
  agent_types/tests/survey_record_ids_test.cpp
  agent_web/tests/proxy_wire_test.cpp
  platforms/linux/processes/readers.cpp
  platforms/linux/tests/package_rpm_pacman_test.cpp
  agent_types/db/temp_tables.cpp
  agent/survey/driver.cpp
  response/yara_library.cpp
)

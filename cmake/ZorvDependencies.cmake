# External libraries, all from Debian 12 packages (scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
pkg_check_modules(YARA REQUIRED IMPORTED_TARGET yara)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

# libfuzzy and libunistring ship no pkg-config files.
find_path(FUZZY_INCLUDE_DIR fuzzy.h REQUIRED)
find_library(FUZZY_LIBRARY fuzzy REQUIRED)
add_library(zorv::fuzzy INTERFACE IMPORTED)
target_include_directories(zorv::fuzzy INTERFACE ${FUZZY_INCLUDE_DIR})
target_link_libraries(zorv::fuzzy INTERFACE ${FUZZY_LIBRARY})

find_path(UNISTRING_INCLUDE_DIR unicase.h REQUIRED)
find_library(UNISTRING_LIBRARY unistring REQUIRED)
add_library(zorv::unistring INTERFACE IMPORTED)
target_include_directories(zorv::unistring INTERFACE ${UNISTRING_INCLUDE_DIR})
target_link_libraries(zorv::unistring INTERFACE ${UNISTRING_LIBRARY})

# Lua 5.3 built as C++, so that Lua errors unwind C++ frames.
find_path(LUA_INCLUDE_DIR lua.hpp PATH_SUFFIXES lua5.3 REQUIRED)
find_library(LUA_CXX_LIBRARY NAMES lua5.3-c++ REQUIRED)
add_library(zorv::lua INTERFACE IMPORTED)
target_include_directories(zorv::lua INTERFACE ${LUA_INCLUDE_DIR})
target_link_libraries(zorv::lua INTERFACE ${LUA_CXX_LIBRARY})

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
endif()

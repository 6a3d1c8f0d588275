# External libraries, all from Debian 12 packages (scripts/setup.sh).
#
# ZORV_STATIC links every executable statically (scripts/build-i386.sh: the
# self-contained i386 agent with cmake/i386-linux-gnu.cmake): static archives
# only, fmt header-only and toml++'s implementation compiled once (Debian
# ships neither as an archive), and the libraries the archives need but their
# .pc files leave out. Such a build
# makes the agent and the unit tests of the libraries below agent_web, no
# benchmarks (there is no static libbenchmark), fuzz or end-to-end tests.
option(ZORV_STATIC "Link the executables statically (the self-contained agent)" OFF)
if(ZORV_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

if(ZORV_STATIC)
  # toml++ is a shared library only in Debian (and its .pc asks for it): its
  # headers carry the implementation too, compiled here once in a file of its
  # own (TOML_IMPLEMENTATION) instead of in every file that includes them
  # (header-only costs each such file about four times the compile time).
  # No i386 package is needed for the headers.
  find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
  set(zorv_tomlpp_cpp ${CMAKE_BINARY_DIR}/generated/tomlpp_implementation.cpp)
  file(CONFIGURE OUTPUT ${zorv_tomlpp_cpp} CONTENT "#define TOML_IMPLEMENTATION\n#include <toml++/toml.h>\n")
  add_library(zorv_tomlpp STATIC ${zorv_tomlpp_cpp})
  target_include_directories(zorv_tomlpp SYSTEM PUBLIC ${TOMLPP_INCLUDE_DIR})
  target_compile_definitions(zorv_tomlpp PUBLIC TOML_HEADER_ONLY=0)
  target_compile_features(zorv_tomlpp PUBLIC cxx_std_23)
  target_compile_definitions(zorv_tomlpp PRIVATE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  target_compile_options(zorv_tomlpp PRIVATE -fno-pie)
  add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::TOMLPP INTERFACE zorv_tomlpp)
  add_library(zorv::fmt INTERFACE IMPORTED)
  target_link_libraries(zorv::fmt INTERFACE fmt::fmt-header-only)
else()
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
  add_library(zorv::fmt INTERFACE IMPORTED)
  target_link_libraries(zorv::fmt INTERFACE fmt::fmt)
endif()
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

if(ZORV_STATIC)
  # What the archives need besides themselves, in link order (each list is
  # linked after its library; -static makes each -l name its archive). The
  # .pc files name too little (yara: no lzma, bz2) or what is not needed
  # (libedit's termcap, libssh2's gpg-error).
  set_property(TARGET PkgConfig::YARA APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    magic lzma bz2 jansson OpenSSL::Crypto ZLIB::ZLIB m)
  set_property(TARGET PkgConfig::LIBEDIT APPEND PROPERTY INTERFACE_LINK_LIBRARIES tinfo bsd md)
  set_property(TARGET PkgConfig::LIBSSH2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto ZLIB::ZLIB)
  set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    nghttp2 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  set_property(TARGET zorv::lua APPEND PROPERTY INTERFACE_LINK_LIBRARIES m ${CMAKE_DL_LIBS})
  set_property(TARGET PkgConfig::RE2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  if(NOT ZORV_STATIC)
    find_package(benchmark REQUIRED)
  endif()
  include(GoogleTest)
endif()

# The libraries whose unit tests the static build makes (as static
# executables run through the emulator): those below the agent's own
# modules. ZORV_STATIC_ALL_UNIT_TESTS adds every other library's, for a
# one-off run of the whole suite (never CI).
set(ZORV_STATIC_TEST_LIBS support multi_hasher compressor crontab_parser user_resolver agent_types agent_web)
if(ZORV_STATIC)
  option(ZORV_STATIC_ALL_UNIT_TESTS "With ZORV_STATIC: build every library's unit tests" OFF)
endif()

# The helper programs the tests of agent_lib, linux_survey and response start.
if(BUILD_TESTING AND (NOT ZORV_STATIC OR ZORV_STATIC_ALL_UNIT_TESTS))
  set(ZORV_TEST_HELPERS ON)
else()
  set(ZORV_TEST_HELPERS OFF)
endif()

# What the program's build (the root project, with its tests and benchmarks) and the fuzz
# build share: the language, the warnings, the libraries, and the generated settings header.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(OMBRELYTE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Threads REQUIRED)

set(OMBRELYTE_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
cmake_path(NORMAL_PATH OMBRELYTE_SOURCE_ROOT)

# Writes <dir>/build_settings.h, the build-time settings that src/settings/settings.cc compiles
# in. public_keys: the minisign public keys that release manifests must be signed by, separated
# by white space (empty: self-update off); each must be a key line of a .pub file. An optional
# last argument is the record check's resolver configuration (default /etc/resolv.conf; test
# builds name a file of their own, and an empty one turns the check off).
function(ombrelyte_settings_header dir version update_url download_url install_source
         seconds_per_minute public_keys)
  set(SETTINGS_RESOLV_CONF "/etc/resolv.conf")
  if(ARGC GREATER 7)
    set(SETTINGS_RESOLV_CONF "${ARGV7}")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" ";" key_list "${public_keys}")
  list(REMOVE_ITEM key_list "")
  foreach(key IN LISTS key_list)
    # "Ed", the key id and the key: 42 bytes, 56 base64 characters that begin with RW.
    string(LENGTH "${key}" key_length)
    if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$" OR NOT key_length EQUAL 56)
      message(FATAL_ERROR "OMBRELYTE_UPDATE_PUBLIC_KEYS: '${key}' ist kein minisign-Schlüssel "
                          "(die zweite Zeile einer .pub-Datei von 'minisign -G')")
    endif()
  endforeach()
  list(JOIN key_list " " SETTINGS_UPDATE_PUBLIC_KEYS)
  set(SETTINGS_VERSION "${version}")
  set(SETTINGS_UPDATE_SERVICE_URL "${update_url}")
  set(SETTINGS_DOWNLOAD_SITE_URL "${download_url}")
  set(SETTINGS_INSTALL_SOURCE_FILE "${install_source}")
  set(SETTINGS_SECONDS_PER_MINUTE "${seconds_per_minute}")
  configure_file("${OMBRELYTE_SOURCE_ROOT}/src/settings/build_settings.h.in"
                 "${dir}/build_settings.h" @ONLY)
endfunction()

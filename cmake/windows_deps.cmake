# The libraries of the Windows x86-64 build: static ones built from Debian's sources by
# scripts/windows-deps (AGENT_WINDOWS_PREFIX), and the header-only ones of the build machine, which
# are reached through a directory of their own so that its system include tree never is.
if(NOT AGENT_WINDOWS_PREFIX OR NOT EXISTS "${AGENT_WINDOWS_PREFIX}/lib/libcrypto.a")
  message(FATAL_ERROR "AGENT_WINDOWS_PREFIX must name the prefix that scripts/windows-deps prints")
endif()
set(P "${AGENT_WINDOWS_PREFIX}")

set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(d boost nlohmann fmt)
  if(NOT EXISTS "${host_headers}/${d}")
    file(CREATE_LINK "/usr/include/${d}" "${host_headers}/${d}" SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE "${host_headers}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${host_headers}")
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${host_headers}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

# Boost.URL is compiled here, in one translation unit.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/boost_url.cpp" CONTENT "#include <boost/url/src.hpp>\n")
add_library(agent_boost_url STATIC "${CMAKE_BINARY_DIR}/boost_url.cpp")
target_link_libraries(agent_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS agent_boost_url)

function(agent_static_lib name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${P}/lib/${file}")
  target_include_directories(${name} SYSTEM INTERFACE "${P}/include")
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

agent_static_lib(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 bcrypt advapi32 user32)
agent_static_lib(OpenSSL::SSL libssl.a OpenSSL::Crypto)
agent_static_lib(CURL::libcurl libcurl.a OpenSSL::SSL secur32 crypt32 bcrypt ws2_32 advapi32)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
agent_static_lib(agent_cares libcares.a ws2_32 iphlpapi advapi32)
target_compile_definitions(agent_cares INTERFACE CARES_STATICLIB)

# GoogleTest comes through find_package(GTest) (its own configuration in the prefix), protobuf
# through find_package(Protobuf): its library from the prefix (the find root), and
# protoc, the build machine's of the same version, whose generated code compiles unchanged.
# The versions --credits reports, read from the headers.
function(agent_header_version var file regex)
  file(STRINGS "${file}" line REGEX "${regex}" LIMIT_COUNT 1)
  string(REGEX REPLACE ".*${regex}.*" "\\1" value "${line}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()
agent_header_version(_boost /usr/include/boost/version.hpp "define BOOST_VERSION ([0-9]+)")
math(EXPR _major "${_boost} / 100000")
math(EXPR _minor "${_boost} / 100 % 1000")
math(EXPR _patch "${_boost} % 100")
set(Boost_VERSION "${_major}.${_minor}.${_patch}" CACHE INTERNAL "")
agent_header_version(OPENSSL_VERSION "${P}/include/openssl/opensslv.h" "define OPENSSL_FULL_VERSION_STR \"([^\"]+)\"")
set(OPENSSL_VERSION "${OPENSSL_VERSION}" CACHE INTERNAL "")
agent_header_version(CURL_VERSION_STRING "${P}/include/curl/curlver.h" "define LIBCURL_VERSION \"([^\"]+)\"")
set(CURL_VERSION_STRING "${CURL_VERSION_STRING}" CACHE INTERNAL "")
agent_header_version(CARES_VERSION "${P}/include/ares_version.h" "define ARES_VERSION_STR \"([^\"]+)\"")
set(CARES_VERSION "${CARES_VERSION}" CACHE INTERNAL "")
foreach(part MAJOR MINOR PATCH)
  agent_header_version(_n_${part} /usr/include/nlohmann/detail/abi_macros.hpp "define NLOHMANN_JSON_VERSION_${part} ([0-9]+)")
endforeach()
set(nlohmann_json_VERSION "${_n_MAJOR}.${_n_MINOR}.${_n_PATCH}" CACHE INTERNAL "")
agent_header_version(_fmt /usr/include/fmt/core.h "define FMT_VERSION ([0-9]+)")
math(EXPR _major "${_fmt} / 10000")
math(EXPR _minor "${_fmt} / 100 % 100")
math(EXPR _patch "${_fmt} % 100")
set(fmt_VERSION "${_major}.${_minor}.${_patch}" CACHE INTERNAL "")
unset(P)

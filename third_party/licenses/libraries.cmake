# Libraries whose code can end up in the agent executable, for --credits.
# agent_library_notice(ID NAME SPDX LICENSE_URL VERSION): the licence text is ${ID}.txt beside this file.
# The versions come from the packages CMake found, so the notices follow the build.
agent_library_notice(boost "Boost" "BSL-1.0" "https://www.boost.org/LICENSE_1_0.txt" "${Boost_VERSION}")
agent_library_notice(protobuf "Protocol Buffers" "BSD-3-Clause"
  "https://github.com/protocolbuffers/protobuf/blob/main/LICENSE" "${Protobuf_VERSION}")
agent_library_notice(openssl "OpenSSL" "Apache-2.0" "https://www.openssl.org/source/license.html" "${OPENSSL_VERSION}")
agent_library_notice(nlohmann_json "JSON for Modern C++" "MIT"
  "https://github.com/nlohmann/json/blob/develop/LICENSE.MIT" "${nlohmann_json_VERSION}")
agent_library_notice(fmt "{fmt}" "MIT" "https://github.com/fmtlib/fmt/blob/master/LICENSE" "${fmt_VERSION}")
agent_library_notice(curl "libcurl" "curl" "https://curl.se/docs/copyright.html" "${CURL_VERSION_STRING}")
if(NOT WIN32)  # Windows looks names up through its own resolver
  agent_library_notice(c-ares "c-ares" "MIT" "https://c-ares.org/license.html" "${CARES_VERSION}")
endif()

#include "common/environment.hpp"

#include <algorithm>
#include <cwchar>

#if defined(_WIN32)
#include <windows.h>
#else
extern char** environ;
#endif

namespace common {

bool EnvNameLess::operator()(std::string_view a, std::string_view b) const {
#if defined(_WIN32)
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
#else
  return a < b;
#endif
}

namespace {

void Add(EnvMap& env, std::string_view entry) {
  const auto eq = entry.find('=');
  // Windows keeps hidden "=C:=C:\\dir" entries; a name never starts with "=".
  if (eq == std::string_view::npos || eq == 0) return;
  env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
}

}  // namespace

EnvMap ProcessEnvironment() {
  EnvMap env;
#if defined(_WIN32)
  // The wide block holds what the ANSI one would mangle (names or values outside the code page).
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    const int wlen = static_cast<int>(std::wcslen(e));
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, e, wlen, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, e, wlen, utf8.data(), n, nullptr, nullptr);
    Add(env, utf8);
  }
  ::FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; e && *e; ++e) Add(env, *e);
#endif
  return env;
}

}  // namespace common

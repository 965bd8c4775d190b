#ifdef _WIN32
// Adapter records from GetAdaptersAddresses (iphlpapi.dll), looked up by name at first use.
// The order matters: winsock2.h before windows.h, iphlpapi.h last.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <mutex>

#include "dns_nameservers/nameservers.hpp"

namespace dns_nameservers {

namespace {

using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

// Skip the unicast, anycast and multicast lists and the friendly name; include the gateways.
constexpr ULONG kAdapterFlags = 0x01 | 0x02 | 0x04 | 0x20 | 0x80;

GetAdaptersAddressesFn LookUpGetAdaptersAddresses() {
  static std::once_flag once;
  static GetAdaptersAddressesFn fn = nullptr;
  std::call_once(once, [] {
    if (HMODULE dll = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      fn = reinterpret_cast<GetAdaptersAddressesFn>(
          reinterpret_cast<void*>(GetProcAddress(dll, "GetAdaptersAddresses")));
    }
  });
  return fn;
}

// The call's outcome is its return value: GetAdaptersAddresses reports errors there, and may leave
// a stale last-error value behind on success.
std::uint32_t runProcGetAdaptersAddresses(std::uint8_t* buffer, std::uint32_t* size) {
  const auto fn = LookUpGetAdaptersAddresses();
  if (!fn) return ERROR_PROC_NOT_FOUND;
  ULONG len = *size;
  const ULONG rc = fn(AF_UNSPEC, kAdapterFlags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer), &len);
  *size = len;
  return rc;
}

}  // namespace

common::Result<std::vector<AdapterRecord>> getAdapterAddresses() {
  auto buf = FetchAdapterBuffer(runProcGetAdaptersAddresses);
  if (!buf) return common::Fail(buf.error());
  std::vector<AdapterRecord> out;
  if (buf->empty()) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()); a; a = a->Next) {
    AdapterRecord r;
    r.up = a->OperStatus == IfOperStatusUp;
    r.has_gateway = a->FirstGatewayAddress != nullptr;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      const auto* sa = reinterpret_cast<const std::uint8_t*>(d->Address.lpSockaddr);
      if (!sa || d->Address.iSockaddrLength <= 0) {
        r.dns_servers.emplace_back();
        continue;
      }
      r.dns_servers.emplace_back(sa, sa + d->Address.iSockaddrLength);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace dns_nameservers
#endif

#include "platform/web_client.hpp"

#include "platform/windows_text.hpp"

#include <wincrypt.h>
#include <winhttp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::platform {
namespace {

class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  ~Internet() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// The certificates of a PEM bundle in a store of their own; nullptr when none could be read.
HCERTSTORE load_roots(const std::string& ca_file) {
  std::ifstream in(std::filesystem::path(windows::widen(ca_file)), std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store) return nullptr;
  int added = 0;
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &size, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// Whether the server's chain ends in one of the private roots and names the host: the same
// checks the system makes against its own roots.
bool trusted_by(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) return false;
  // The chain is built with the private roots as extra certificates; its root must be one of
  // them, and nothing but the root's standing in the system store may be wrong with it.
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra) {
    ::CertAddStoreToCollection(extra, roots, 0, 0);
    if (server->hCertStore) ::CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
  }
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = ::CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain) && chain &&
            chain->cChain > 0 && chain->rgpChain[0]->cElement > 0;
  if (ok) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const DWORD allowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
    ok = (chain->TrustStatus.dwErrorStatus & ~allowed) == 0;
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT match = ::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    ok = ok && match != nullptr;
    if (match) ::CertFreeCertificateContext(match);
  }
  if (ok) {
    // The host name, with the unknown root allowed: that was checked above.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ok = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  }
  if (chain) ::CertFreeCertificateChain(chain);
  if (extra) ::CertCloseStore(extra, 0);
  ::CertFreeCertificateContext(server);
  return ok;
}

std::optional<std::uint64_t> query_content_length(HINTERNET request) {
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  std::uint64_t value = 0;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p < L'0' || *p > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*p - L'0');
  }
  return value;
}

}  // namespace

WebResult web_get(const std::string& url, const std::optional<std::string>& ca_file, const WebLimits& limits,
                  const std::function<bool(const WebHead&)>& on_head,
                  const std::function<bool(const char*, std::size_t)>& on_chunk) {
  const std::wstring wide_url = windows::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return WebResult::NoResponse;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return WebResult::NoResponse;
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";

  HCERTSTORE roots = nullptr;
  if (https && ca_file) {
    roots = load_roots(*ca_file);
    if (!roots) return WebResult::NoResponse;  // a bundle that cannot be read trusts nobody
  }
  struct RootsCloser {
    HCERTSTORE s;
    ~RootsCloser() {
      if (s) ::CertCloseStore(s, 0);
    }
  } roots_closer{roots};

  // No proxy settings of the machine: the update checks talk to the server named.
  Internet session(::WinHttpOpen(L"velmora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return WebResult::NoResponse;
  const int connect = static_cast<int>(limits.connect_timeout.count());
  const int silence = static_cast<int>(limits.silence_timeout.count());
  ::WinHttpSetTimeouts(session.get(), connect, connect, silence, silence);
  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return WebResult::NoResponse;
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return WebResult::NoResponse;
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  if (roots) {
    // The system would refuse the private root: let the handshake through and check the
    // chain against the bundle before a byte of the answer is used.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr))
    return WebResult::NoResponse;
  if (roots && !trusted_by(request.get(), roots, host)) return WebResult::NoResponse;

  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return WebResult::NoResponse;
  WebHead head;
  head.status = static_cast<long>(status);
  head.content_length = query_content_length(request.get());
  if (!on_head(head)) return WebResult::Stopped;

  std::vector<char> buffer(1 << 16);
  std::uint64_t received = 0;
  for (;;) {
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return WebResult::ReceiveFailed;
    if (got == 0) break;
    received += got;
    if (!on_chunk(buffer.data(), got)) return WebResult::Stopped;
  }
  // An announced length that did not arrive is a broken-off answer, not a short one.
  if (head.content_length && received != *head.content_length) return WebResult::ReceiveFailed;
  return WebResult::Completed;
}

}  // namespace velmora::platform

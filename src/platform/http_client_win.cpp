// The WinHTTP client of Windows. WinHTTP brings the system's proxy settings, its certificate
// store and connection reuse; redirects, decompression and the time limits are ours, so that
// they behave as on the other systems: every hop of a redirect is checked and counted against
// the deadline, and compressed answers are inflated here (WinHTTP decompresses only on recent
// Windows, and Wine not at all).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "platform/http_client.h"
#include "platform/win32_util_win.h"

namespace orvane {

namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr std::size_t BODY_READ_CHUNK = 64 * 1024;
// A time-out that WinHTTP reports within this margin of the deadline is the deadline's.
constexpr std::chrono::milliseconds DEADLINE_SLACK{20};

using Clock = std::chrono::steady_clock;

using win::narrow;
using win::widen;

struct InternetCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// Wine reports a socket's time-out as the socket error itself.
bool is_timeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// The words of the common failures, as the other systems' client says them.
std::string winhttp_error_text(DWORD code) {
  if (is_timeout(code)) return "Timeout was reached";
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid answer from the server";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "Unsupported protocol";
    case ERROR_WINHTTP_INVALID_URL:
      return "Malformed address";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS: the server's certificate is not trusted (WinHTTP error " + std::to_string(code) +
             ")";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

bool has_scheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// A redirect's Location resolved against the address that answered it.
std::string resolve_location(const std::string& base, std::string_view location) {
  const std::string loc = trim(location);
  if (has_scheme(loc)) return loc;
  const auto scheme_end = base.find("://");
  const std::string scheme = base.substr(0, scheme_end);
  if (loc.starts_with("//")) return scheme + ":" + loc;
  const auto path_start = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (loc.starts_with("/")) return origin + loc;
  const std::string without_query = base.substr(0, base.find_first_of("?#", scheme_end + 3));
  if (loc.starts_with("?")) return without_query + loc;
  if (path_start == std::string::npos || base[path_start] != '/') return origin + "/" + loc;
  return without_query.substr(0, without_query.rfind('/') + 1) + loc;
}

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without the fragment
};

// Only the web's own schemes: addresses come from the server's indexes.
std::optional<Target> parse_address(const std::string& url) {
  std::wstring wide = widen(url);
  wide = wide.substr(0, wide.find(L'#'));
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &c)) return std::nullopt;
  if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  if (c.dwHostNameLength == 0) return std::nullopt;
  Target t;
  t.https = c.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(c.lpszHostName, c.dwHostNameLength);
  t.port = c.nPort;
  t.path.assign(c.lpszUrlPath, c.dwUrlPathLength);
  t.path.append(c.lpszExtraInfo, c.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// The certificate authorities of a PEM file, in a store of their own; empty when none is read.
Store read_authorities(const std::string& ca_file) {
  std::ifstream in(std::filesystem::path(widen(ca_file)), std::ios::binary);
  if (!in) return {};
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return {};
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(BEGIN); at != std::string::npos; at = pem.find(BEGIN, at)) {
    const std::size_t end = pem.find(END, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + END.size() - at);
    at = end + END.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                             nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  return added > 0 ? std::move(store) : Store();
}

// The address bytes of a host given as an IP address ("127.0.0.1", "::1" or "[::1]"); none for
// a host name.
std::optional<std::string> address_bytes(std::wstring host) {
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (InetPtonW(AF_INET, host.c_str(), &v4) == 1)
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  in6_addr v6{};
  if (InetPtonW(AF_INET6, host.c_str(), &v6) == 1)
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  return std::nullopt;
}

// Whether the certificate's alternative names hold this IP address.
bool names_address(PCCERT_CONTEXT cert, const std::string& address) {
  const PCERT_EXTENSION ext = CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < info->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
    found = found || (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                      e.IPAddress.cbData == address.size() &&
                      std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0);
  }
  LocalFree(info);
  return found;
}

// The server's chain, checked here for every https answer: WinHTTP is told to let an unknown
// authority through when there are extra ones, and a connection opened so may serve a later
// request of another client (Wine pools connections across sessions). It must be sound and end
// at a root of the system or of `extra` (may be null), and the certificate must serve `host` as
// a TLS server. "" when trusted, else why not.
std::string check_chain(HINTERNET request, HCERTSTORE extra, const std::wstring& host) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) ||
      cert == nullptr)
    return "no server certificate";
  const std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> cert_owner(
      cert, &CertFreeCertificateContext);
  // The intermediates the server sent, and the extra authorities.
  const Store pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!pool || (extra != nullptr && !CertAddStoreToCollection(pool.get(), extra, 0, 0)))
    return "no certificate store";
  if (cert->hCertStore != nullptr) CertAddStoreToCollection(pool.get(), cert->hCertStore, 0, 0);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, pool.get(), &para, 0, nullptr, &chain))
    return "no certificate chain";
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chain_owner(
      chain, &CertFreeCertificateChain);
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  if ((status & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0 || chain->cChain == 0)
    return "certificate chain invalid (status " + std::to_string(status) + ")";
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const PCCERT_CONTEXT known =
        extra == nullptr ? nullptr
                         : CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    if (known == nullptr) return "unknown certificate authority";
    CertFreeCertificateContext(known);
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  // A host name is matched by the system's policy; an address by its alternative names here,
  // which not every system's policy reads (Wine's does not).
  const auto address = address_bytes(host);
  if (address && !names_address(cert, *address)) return "certificate not valid for this address";
  std::wstring name = host;
  ssl.pwszServerName = address ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) ||
      result.dwError != 0)
    return "certificate not valid for this server (" + std::to_string(result.dwError) + ")";
  return "";
}

// The answer's headers; the status line is left out.
HttpHeaders read_headers(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow(raw);
  HttpHeaders headers;
  bool status_line = true;
  for (const std::string_view line : split(text, '\n')) {
    if (std::exchange(status_line, false)) continue;
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return headers;
}

std::optional<std::uint64_t> content_length(const HttpResponse& r) {
  const auto v = r.header("Content-Length");
  if (!v || v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(*v);
}

// A gzip (or zlib) body inflated as it arrives.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, 15 + 32) != Z_OK) throw std::runtime_error("inflateInit2");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // False when the data is not a compressed stream or `out` stopped.
  bool feed(std::string_view in, BodyReceiver& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        bad_ = true;
        return false;
      }
      ended_ = r == Z_STREAM_END;
      const std::size_t n = sizeof buf - z_.avail_out;
      if (n > 0 && !out.take(std::string_view(buf, n))) return false;
      if (r == Z_BUF_ERROR && n == 0) break;
    }
    return true;
  }
  bool ended() const { return ended_; }
  bool bad() const { return bad_; }

 private:
  z_stream z_{};
  bool ended_ = false;
  bool bad_ = false;
};

class WinHttpClient : public HttpClient {
 public:
  WinHttpClient(const std::string& ca_file, const std::function<void(const std::string&)>& console)
      : shared_(open_session(widen(USER_AGENT))), bare_(open_session(L"")) {
    if (!ca_file.empty()) {
      extra_ = read_authorities(ca_file);
      if (!extra_)
        console("[ERROR] Cannot read the certificate authorities of ORVANE_CA_FILE: " + ca_file);
    }
  }

  HttpResponse request(const HttpRequest& req) override { return perform(req, nullptr); }
  HttpResponse download(const HttpRequest& req, const BodySink& sink) override {
    return perform(req, &sink);
  }
  using HttpClient::download;

 private:
  // The system's proxy settings, automatic detection included where the system has it.
  static Internet open_session(const std::wstring& agent) {
    const wchar_t* name = agent.empty() ? nullptr : agent.c_str();
    HINTERNET h = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (h == nullptr)
      h = WinHttpOpen(name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (h != nullptr) {
      // TLS 1.2 and 1.3 only: older systems (and Wine) offer TLS 1.0 alone by default, which
      // servers refuse; a system without TLS 1.3 takes TLS 1.2 alone.
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
    return Internet(h);
  }

  HttpResponse perform(const HttpRequest& req, const BodySink* sink);

  Internet shared_;  // the shared session: its User-Agent
  Internet bare_;    // the connectivity probe's: no User-Agent
  Store extra_;      // the authorities of ORVANE_CA_FILE, or none
};

// One request and its redirects.
class Exchange {
 public:
  Exchange(const HttpRequest& req, HINTERNET session, HCERTSTORE extra, const BodySink* sink)
      : req_(req),
        session_(session),
        extra_(extra),
        wait_(wait_timeout(req)),
        deadline_(Clock::now() + total_deadline(req)),
        body_(resp_, sink, req.max_body) {}

  HttpResponse run() {
    std::string url = req_.url;
    std::string method = req_.method;
    bool with_body = method == "POST";
    for (int hop = 0;; ++hop) {
      if (!hop_to(url, method, with_body)) return std::move(resp_);
      const auto location = resp_.header("Location");
      const bool redirect = resp_.status == 301 || resp_.status == 302 || resp_.status == 303 ||
                            resp_.status == 307 || resp_.status == 308;
      if (!req_.shared_session || !redirect || !location) break;
      if (hop == MAX_REDIRECTS) {
        resp_.error = "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed";
        return std::move(resp_);
      }
      url = resolve_location(url, *location);
      // As browsers do: a 303, or a 301 or 302 after a POST, asks for the new address by GET.
      if (method != "HEAD" && (resp_.status == 303 || (method == "POST" && resp_.status < 303))) {
        method = "GET";
        with_body = false;
      }
    }
    if (method != "HEAD") read_body();
    return std::move(resp_);
  }

 private:
  // The time left for one wait: the wait time-out, cut to what is left of the deadline; zero
  // when the deadline has passed.
  int wait_ms() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min(left, wait_).count());
  }
  bool set_waits() {
    const int ms = wait_ms();
    if (ms == 0) {
      resp_.error = deadline_error(req_);
      return false;
    }
    WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms);
    DWORD value = static_cast<DWORD>(ms);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
    return true;
  }
  bool fail(DWORD code) {
    if (is_timeout(code) && Clock::now() + DEADLINE_SLACK >= deadline_) {
      resp_.error = deadline_error(req_);
    } else {
      resp_.error = winhttp_error_text(code) + ": " + req_.url;
    }
    return false;
  }

  // Sends the request to `url` and reads the answer's status and headers.
  bool hop_to(const std::string& url, const std::string& method, bool with_body) {
    request_.reset();
    connection_.reset();
    const auto target = parse_address(url);
    if (!target) {
      resp_.error = "Unsupported protocol or malformed address: " + url;
      return false;
    }
    connection_.reset(WinHttpConnect(session_, target->host.c_str(), target->port, 0));
    if (!connection_) return fail(GetLastError());
    request_.reset(WinHttpOpenRequest(
        connection_.get(), widen(method).c_str(), target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target->https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return fail(GetLastError());
    // Redirects are followed above; no cookie is kept. A whole-stream read ends its connection.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (req_.whole_stream) features |= WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (target->https && extra_ != nullptr) {
      // The whole chain and the server's name are checked by check_chain below, before any body
      // is sent or read.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      WinHttpSetOption(request_.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    std::string headers;
    if (req_.shared_session) headers += "Accept-Encoding: gzip\r\n";
    // A whole-stream answer ends its connection. With keep-alive off, Wine's WinHTTP reads the
    // body to that end, past its Content-Length, so that a longer body shows (measured; with
    // keep-alive it stops at the length).
    if (req_.whole_stream) headers += "Connection: close\r\n";
    for (const auto& [k, v] : req_.headers) headers += k + ": " + v + "\r\n";
    const std::wstring wide_headers = widen(headers);
    const DWORD body_size = with_body ? static_cast<DWORD>(req_.body.size()) : 0;

    if (!set_waits()) return false;
    // The headers go first, the body only to a server whose certificate passed.
    if (!WinHttpSendRequest(
            request_.get(),
            wide_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_headers.c_str(),
            static_cast<DWORD>(wide_headers.size()), WINHTTP_NO_REQUEST_DATA, 0, body_size, 0))
      return fail(GetLastError());
    if (target->https) {
      if (const std::string why = check_chain(request_.get(), extra_, target->host); !why.empty()) {
        resp_.error = "TLS: " + why + ": " + url;
        return false;
      }
    }
    for (DWORD sent = 0; sent < body_size;) {
      DWORD n = 0;
      if (!set_waits()) return false;
      if (!WinHttpWriteData(request_.get(), req_.body.data() + sent, body_size - sent, &n))
        return fail(GetLastError());
      sent += n;
    }
    if (!set_waits()) return false;
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) return fail(GetLastError());
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    resp_.status = static_cast<long>(status);
    resp_.headers = read_headers(request_.get());
    return true;
  }

  void read_body() {
    const auto announced = content_length(resp_);
    // An announced length over the limit is refused before the body comes.
    if (announced && *announced > req_.max_body) {
      resp_.error = too_large_error(req_);
      return;
    }
    std::unique_ptr<Inflater> inflater;
    if (const auto coding = resp_.header("Content-Encoding"); coding && req_.shared_session) {
      const std::string c = ascii_lower(*coding);
      if (c == "gzip" || c == "x-gzip" || c == "deflate") {
        inflater = std::make_unique<Inflater>();
      } else if (c != "identity") {
        resp_.error = "Unrecognized content encoding type " + *coding + ": " + req_.url;
        return;
      }
    }
    std::uint64_t received = 0;  // as sent, before decoding
    std::string buf;
    for (;;) {
      if (!set_waits()) return;
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request_.get(), &available)) {
        const DWORD code = GetLastError();
        fail(code);
        resp_.partial = !is_timeout(code) && announced && received < *announced;
        return;
      }
      if (available == 0) break;
      buf.resize(std::min<std::size_t>(available, BODY_READ_CHUNK));
      DWORD got = 0;
      if (!WinHttpReadData(request_.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) {
        const DWORD code = GetLastError();
        fail(code);
        resp_.partial = !is_timeout(code) && announced && received < *announced;
        return;
      }
      if (got == 0) break;
      received += got;
      const std::string_view piece(buf.data(), got);
      const bool more = inflater ? inflater->feed(piece, body_) : body_.take(piece);
      if (!more) {
        if (body_.over_limit()) {
          resp_.error = too_large_error(req_);
        } else if (inflater && inflater->bad()) {
          resp_.error = "Error while processing content unencoding: " + req_.url;
        } else {
          resp_.error = "the receiver stopped the transfer";
        }
        return;
      }
    }
    // The connection may end early with a clean end of file: only the announced length, or an
    // unfinished compressed stream, tells a cut answer.
    if (announced && received < *announced) {
      resp_.partial = true;
      resp_.error = "transfer closed with " + std::to_string(*announced - received) +
                    " bytes remaining to read: " + req_.url;
    } else if (inflater && !inflater->ended()) {
      resp_.partial = true;
      resp_.error = "compressed answer cut short: " + req_.url;
    }
  }

  const HttpRequest& req_;
  HINTERNET session_;
  HCERTSTORE extra_;
  const std::chrono::milliseconds wait_;
  const Clock::time_point deadline_;
  HttpResponse resp_;
  BodyReceiver body_;
  Internet connection_;
  Internet request_;
};

HttpResponse WinHttpClient::perform(const HttpRequest& req, const BodySink* sink) {
  HINTERNET session = req.shared_session ? shared_.get() : bare_.get();
  if (session == nullptr) {
    HttpResponse r;
    r.error = "cannot open a WinHTTP session";
    return r;
  }
  return Exchange(req, session, extra_.get(), sink).run();
}

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const std::string& ca_file,
                                             std::function<void(const std::string&)> console) {
  if (!console) console = [](const std::string& line) { std::cout << line << std::endl; };
  return std::make_shared<WinHttpClient>(ca_file, console);
}

}  // namespace orvane

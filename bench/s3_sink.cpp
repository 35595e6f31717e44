// s3_sink: a stand-in for S3-compatible storage that the upload benchmarks send their bytes to. The service
// double stores every body on disk from Python and would be what a benchmark measures; this one takes the
// same presigned calls at memory speed: it reads each body in large buffers straight off the socket, computes
// its CRC-32, checks it against x-amz-checksum-crc32 when one is sent, remembers what a later call needs
// (sizes and CRCs of objects and parts, never the bytes) and drops the bytes.
//
// Served calls (signatures, in headers or in the query, are taken without being checked):
//   PUT    /KEY                          PutObject: 200 with ETag and the body's x-amz-checksum-crc32;
//                                        a Content-MD5 sent is checked as the storage checks it
//   PUT    /[BUCKET]                     CreateBucket of the one bucket, which always exists: 200
//   PUT    /KEY?partNumber=N&uploadId=U  UploadPart; an upload id the sink has not seen is opened on its
//                                        first part, since the service mints the ids the engine uses
//   POST   /KEY?uploads                  CreateMultipartUpload
//   POST   /KEY?uploadId=U               CompleteMultipartUpload: folds the part CRCs into the object's
//                                        FULL_OBJECT CRC and answers it with the object's size
//   DELETE /KEY?uploadId=U               AbortMultipartUpload
//   DELETE /KEY                          DeleteObject
//   HEAD   /KEY                          size, ETag and CRC-32 of a stored object
//   GET    /[BUCKET]?list-type=2         ListObjectsV2 of the stored keys (without list-type: the first
//                                        version of the listing, with markers)
//   GET    /__stats                      the counters as JSON (also printed on SIGINT or SIGTERM)
//   POST   .../uploads/sign-batch        the service's single-PUT signing, {"files": [{key, crc32}]} answered
//                                        {"data": {"urls": [{key, url}]}} with URLs of this sink (the
//                                        service's layout, /storage/BUCKET/KEY) that sign
//                                        x-amz-checksum-crc32 (one HMAC-SHA256 each): a benchmark puts it in
//                                        front of the service double, whose Python signing would be what it
//                                        measured; counted as "signs", not as "requests"
//   POST   .../downloads/sign-batch      the service's download signing, {"keys": [...], "headKeys": [...]}
//                                        answered {"data": {"urls": [{key, url}], "heads": [...], "expiresAt"}}
//                                        with GET and HEAD URLs (one HMAC-SHA256 each) of --signed-origin,
//                                        where the objects are served (the sink keeps no bytes); a "sign" too
// The server runs one event loop per thread (--threads, by default the hardware threads) and deals
// connections to them in turn. Paths under the key prefix (--key-prefix, by default the service double's
// presigned layout "/storage/velmora-spaces") are that bucket's keys; any other path is a virtual-host
// style key.
//
// ETags are made up from the CRC and the size unless a body's MD5 is computed: for a body sent with
// Content-MD5, and for every body under --md5. General-purpose S3 clients compare a single PUT's ETag with
// the MD5 of what they sent, so a benchmark against them runs the sink with --md5 for every contestant.
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#ifdef VLX_SINK_ISAL
#include <isa-l/crc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

template <class T>
using Task = asio::awaitable<T>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------------------
// CRC-32 (the reflected IEEE polynomial that zlib, gzip and x-amz-checksum-crc32 share)

[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* p, std::size_t n) {
#ifdef VLX_SINK_ISAL
  // Folding with carry-less multiplies: tens of GB/s, so a stream is never waiting for its checksum.
  return crc32_gzip_refl(crc, p, n);
#else
  while (n > 0) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(n, std::size_t{1} << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
#endif
}

// The CRC of A followed by B, from the CRCs of both and the length of B: how a multipart object's full CRC
// comes out of its parts' CRCs without the bytes.
[[nodiscard]] std::uint32_t crc32_fold(std::uint32_t a, std::uint32_t b, std::uint64_t b_len) {
  return static_cast<std::uint32_t>(::crc32_combine64(a, b, static_cast<z_off64_t>(b_len)));
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// x-amz-checksum-crc32 is the Base64 of the CRC's four bytes, most significant first.
[[nodiscard]] std::string crc_to_base64(std::uint32_t crc) {
  const std::array<unsigned char, 4> b{static_cast<unsigned char>(crc >> 24),
                                       static_cast<unsigned char>(crc >> 16),
                                       static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  std::string out;
  out += kBase64[b[0] >> 2];
  out += kBase64[((b[0] & 3) << 4) | (b[1] >> 4)];
  out += kBase64[((b[1] & 15) << 2) | (b[2] >> 6)];
  out += kBase64[b[2] & 63];
  out += kBase64[b[3] >> 2];
  out += kBase64[(b[3] & 3) << 4];
  out += "==";
  return out;
}

[[nodiscard]] std::optional<std::uint32_t> crc_from_base64(std::string_view s) {
  if (s.size() != 8 || s.substr(6) != "==") return std::nullopt;
  std::uint64_t bits = 0;
  for (char c : s.substr(0, 6)) {
    const auto pos = kBase64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | pos;
  }
  // 36 bits carry 32: the last four must be zero, as in every canonical encoding.
  if ((bits & 0xF) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(bits >> 4);
}

using Md5 = std::array<unsigned char, 16>;

// Content-MD5 is the Base64 of the digest's sixteen bytes.
[[nodiscard]] std::optional<Md5> md5_from_base64(std::string_view s) {
  if (s.size() != 24 || s.substr(22) != "==") return std::nullopt;
  Md5 out{};
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t n = 0;
  for (char c : s.substr(0, 22)) {
    const auto pos = kBase64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(pos);
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<unsigned char>(bits >> held);
    }
  }
  // 132 bits carry 128: the last four must be zero, as in every canonical encoding.
  if (n != out.size() || (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

[[nodiscard]] std::string md5_hex(const Md5& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The digest fetched once: OpenSSL 3 looks up an algorithm named by EVP_md5() at every init, under locks every
// event loop shares.
const EVP_MD* md5_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

class Md5Stream {
 public:
  Md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md5_algorithm(), nullptr); }
  ~Md5Stream() { EVP_MD_CTX_free(ctx_); }
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  [[nodiscard]] Md5 finish() {
    Md5 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// ---------------------------------------------------------------------------------------------------------
// Small text helpers

[[nodiscard]] int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding only: a '+' stays a plus sign, as the storage reads presigned URLs.
[[nodiscard]] std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Percent-encoding of a key as the storage's URLs carry it: unreserved bytes and '/' as they are.
[[nodiscard]] std::string uri_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

[[nodiscard]] std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

[[nodiscard]] std::string hex_encode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

[[nodiscard]] std::optional<std::string> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_value(s[i]);
    const int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

template <class T>
[[nodiscard]] std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

[[nodiscard]] std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

[[nodiscard]] std::string format_time(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

[[nodiscard]] std::string http_date(std::chrono::system_clock::time_point t) {
  return format_time(t, "%a, %d %b %Y %H:%M:%S GMT");
}

[[nodiscard]] std::string iso_time(std::chrono::system_clock::time_point t) {
  return format_time(t, "%Y-%m-%dT%H:%M:%S.000Z");
}

// ---------------------------------------------------------------------------------------------------------
// The store: what later calls need to know about objects and uploads, without their bytes

struct StoredObject {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::string etag;  // quoted
  std::chrono::system_clock::time_point modified;
};

struct StoredPart {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::string etag;  // quoted
  std::optional<Md5> md5;
};

struct Upload {
  std::string key;
  std::map<int, StoredPart> parts;
};

struct ListedPart {
  int number = 0;
  std::string etag;
  std::optional<std::uint32_t> crc;
};

// An S3 error answer: status, code and message.
struct S3Error {
  http::status status;
  std::string code;
  std::string message;
};

struct Completed {
  StoredObject object;
  std::size_t parts = 0;
};

class Store {
 public:
  // ETags look like the storage's (32 hex digits, "-N" for multipart objects) without hashing the bytes: the
  // CRC, the size and a sequence number keep two different bodies of one key apart.
  [[nodiscard]] std::string make_etag(std::uint32_t crc, std::uint64_t size, std::size_t parts = 0) {
    char buf[64];
    const auto seq = static_cast<unsigned>(seq_.fetch_add(1, std::memory_order_relaxed));
    int n =
        std::snprintf(buf, sizeof buf, "\"%08x%016llx%08x", crc, static_cast<unsigned long long>(size), seq);
    if (parts > 0) n += std::snprintf(buf + n, sizeof buf - n, "-%zu", parts);
    std::string out(buf, static_cast<std::size_t>(n));
    out += '"';
    return out;
  }

  void put_object(const std::string& key, StoredObject object) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(object);
  }

  [[nodiscard]] std::optional<StoredObject> find_object(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] std::string create_upload(const std::string& key) {
    std::lock_guard lock(mu_);
    char buf[40];
    std::snprintf(buf, sizeof buf, "sink-%016llx", static_cast<unsigned long long>(++next_upload_));
    uploads_[buf] = Upload{key, {}};
    return buf;
  }

  // Whether an upload id can take parts for `key`: one the sink opened for that key, or one it has never seen
  // (opened now); never one that was completed or aborted, nor one of another key.
  [[nodiscard]] std::optional<S3Error> put_part(const std::string& key, const std::string& upload_id,
                                                int number, StoredPart part) {
    std::lock_guard lock(mu_);
    if (finished_.contains(upload_id)) return no_such_upload();
    const auto it = uploads_.try_emplace(upload_id, Upload{key, {}}).first;
    if (it->second.key != key) return no_such_upload();
    it->second.parts[number] = std::move(part);
    return std::nullopt;
  }

  // Checks the part list against the stored parts and, when it holds, makes the object: its CRC is the fold
  // of the listed parts' CRCs in order and its size their sum. A refused completion leaves the upload open.
  [[nodiscard]] std::variant<Completed, S3Error> complete(const std::string& key,
                                                          const std::string& upload_id,
                                                          const std::vector<ListedPart>& listed,
                                                          std::optional<std::uint32_t> expected_crc,
                                                          std::optional<std::uint64_t> expected_size) {
    std::lock_guard lock(mu_);
    const auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.key != key) return no_such_upload();
    const Upload& upload = it->second;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    int previous = 0;
    for (const ListedPart& p : listed) {
      if (p.number <= previous) {
        return S3Error{
            http::status::bad_request, "InvalidPartOrder",
            "The list of parts was not in ascending order. The parts list must be specified in order "
            "by part number."};
      }
      previous = p.number;
      const auto part = upload.parts.find(p.number);
      if (part == upload.parts.end() || unquote(part->second.etag) != unquote(p.etag) ||
          (p.crc && *p.crc != part->second.crc)) {
        return S3Error{http::status::bad_request, "InvalidPart",
                       "One or more of the specified parts could not be found. The part may not have been "
                       "uploaded, or the specified entity tag may not match the part's entity tag."};
      }
      crc = crc32_fold(crc, part->second.crc, part->second.size);
      size += part->second.size;
    }
    if (expected_size && *expected_size != size) {
      return S3Error{http::status::bad_request, "InvalidRequest",
                     "The provided 'x-amz-mp-object-size' header value does not match what was computed."};
    }
    if (expected_crc && *expected_crc != crc) {
      return S3Error{http::status::bad_request, "BadDigest",
                     "The CRC32 you specified did not match the calculated checksum."};
    }
    // The storage's multipart ETag: the MD5 of the parts' MD5s, then "-" and the number of parts.
    std::string etag;
    if (std::all_of(listed.begin(), listed.end(), [&](const ListedPart& p) { return upload.parts.at(p.number).md5; })) {
      Md5Stream of_parts;
      for (const ListedPart& p : listed) of_parts.update(upload.parts.at(p.number).md5->data(), 16);
      etag = "\"" + md5_hex(of_parts.finish()) + "-" + std::to_string(listed.size()) + "\"";
    } else {
      etag = make_etag(crc, size, listed.size());
    }
    StoredObject object{size, crc, std::move(etag), std::chrono::system_clock::now()};
    objects_[key] = object;
    uploads_.erase(it);
    finished_.insert(upload_id);
    return Completed{std::move(object), listed.size()};
  }

  // Aborting an id the sink never saw is taken as done (its parts, if any, went elsewhere); a finished one is
  // gone.
  [[nodiscard]] std::optional<S3Error> abort(const std::string& key, const std::string& upload_id) {
    std::lock_guard lock(mu_);
    if (finished_.contains(upload_id)) return no_such_upload();
    const auto it = uploads_.find(upload_id);
    if (it != uploads_.end()) {
      if (it->second.key != key) return no_such_upload();
      uploads_.erase(it);
    }
    finished_.insert(upload_id);
    return std::nullopt;
  }

  // DeleteObject: a key that is not stored is no error, as on the storage.
  void delete_object(const std::string& key) {
    std::lock_guard lock(mu_);
    objects_.erase(key);
  }

  struct Listing {
    std::vector<std::pair<std::string, StoredObject>> contents;
    std::vector<std::string> common_prefixes;
    std::optional<std::string> next_token;
  };

  // ListObjectsV2 in UTF-8 byte order. The continuation token is the hex of the last entry answered, with a
  // 'K' (a key) or 'P' (a common prefix, whose keys are all skipped) before it.
  [[nodiscard]] Listing list(const std::string& prefix, const std::string& delimiter, std::size_t max_keys,
                             const std::string& start_after, const std::optional<std::string>& token) {
    std::lock_guard lock(mu_);
    Listing out;
    auto it = objects_.lower_bound(prefix);
    std::string skip_prefix;  // keys under the last common prefix answered
    auto advance_past = [&](const std::string& key) {
      while (it != objects_.end() && it->first <= key) ++it;
    };
    if (!start_after.empty()) advance_past(start_after);
    if (token && !token->empty()) {
      advance_past(token->substr(1));
      if ((*token)[0] == 'P') skip_prefix = token->substr(1);
    }
    std::string last;
    for (; it != objects_.end() && it->first.starts_with(prefix); ++it) {
      const std::string& key = it->first;
      if (!skip_prefix.empty() && key.starts_with(skip_prefix)) continue;
      std::optional<std::string> common;
      if (!delimiter.empty()) {
        const auto pos = key.find(delimiter, prefix.size());
        if (pos != std::string::npos) common = key.substr(0, pos + delimiter.size());
      }
      if (out.contents.size() + out.common_prefixes.size() == max_keys) {
        out.next_token = hex_encode(last);
        break;
      }
      if (common) {
        out.common_prefixes.push_back(*common);
        skip_prefix = *common;
        last = "P" + *common;
      } else {
        out.contents.emplace_back(key, it->second);
        last = "K" + key;
      }
    }
    return out;
  }

  [[nodiscard]] std::pair<std::size_t, std::size_t> sizes() {
    std::lock_guard lock(mu_);
    return {objects_.size(), uploads_.size()};
  }

 private:
  [[nodiscard]] static S3Error no_such_upload() {
    return S3Error{
        http::status::not_found, "NoSuchUpload",
        "The specified multipart upload does not exist. The upload ID may be invalid, or the upload "
        "may have been aborted or completed."};
  }

  std::mutex mu_;
  std::map<std::string, StoredObject> objects_;  // ordered: the listing walks it
  std::unordered_map<std::string, Upload> uploads_;
  std::unordered_set<std::string> finished_;
  std::uint64_t next_upload_ = 0;
  std::atomic<std::uint64_t> seq_{0};
};

// ---------------------------------------------------------------------------------------------------------
// Counters

struct Stats {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<std::uint64_t> puts{0};
  std::atomic<std::uint64_t> parts{0};
  std::atomic<std::uint64_t> creates{0};
  std::atomic<std::uint64_t> completes{0};
  std::atomic<std::uint64_t> aborts{0};
  std::atomic<std::uint64_t> heads{0};
  std::atomic<std::uint64_t> lists{0};
  std::atomic<std::uint64_t> refused{0};  // answers of 400 and above
  std::atomic<std::uint64_t> signs{0};    // signing requests (not in `requests`)
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

[[nodiscard]] std::string stats_json(const Stats& s, Store& store) {
  const auto [objects, open_uploads] = store.sizes();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
  char buf[768];
  std::snprintf(
      buf, sizeof buf,
      "{\"connections\":%llu,\"requests\":%llu,\"body_bytes\":%llu,\"puts\":%llu,\"parts\":%llu,"
      "\"creates\":%llu,\"completes\":%llu,\"aborts\":%llu,\"heads\":%llu,\"lists\":%llu,"
      "\"refused\":%llu,\"signs\":%llu,\"objects\":%zu,\"open_uploads\":%zu,\"uptime_s\":%.3f}",
      static_cast<unsigned long long>(s.connections.load()),
      static_cast<unsigned long long>(s.requests.load()),
      static_cast<unsigned long long>(s.body_bytes.load()), static_cast<unsigned long long>(s.puts.load()),
      static_cast<unsigned long long>(s.parts.load()), static_cast<unsigned long long>(s.creates.load()),
      static_cast<unsigned long long>(s.completes.load()), static_cast<unsigned long long>(s.aborts.load()),
      static_cast<unsigned long long>(s.heads.load()), static_cast<unsigned long long>(s.lists.load()),
      static_cast<unsigned long long>(s.refused.load()), static_cast<unsigned long long>(s.signs.load()), objects,
      open_uploads, secs);
  return buf;
}

// ---------------------------------------------------------------------------------------------------------
// HTTP

struct Options {
  unsigned short port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::size_t buffer_bytes = std::size_t{1} << 20;
  std::string key_prefix = "/storage/velmora-spaces";
  std::string bucket = "velmora-spaces";
  bool md5 = false;
  std::string origin;  // "http://127.0.0.1:PORT", known once listening
  std::string signed_origin;  // where the URLs of a signing answer point; this sink when empty
};

struct Sink {
  Options options;
  Store store;
  Stats stats;
};

using Header = http::request_parser<http::empty_body>;
using Response = http::response<http::string_body>;

struct Target {
  std::string path;                                    // decoded
  std::unordered_map<std::string, std::string> query;  // decoded; a name without '=' maps to ""

  [[nodiscard]] bool has(const char* name) const { return query.contains(name); }
  [[nodiscard]] std::string get(const char* name) const {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

[[nodiscard]] Target parse_target(std::string_view raw) {
  Target t;
  const auto q = raw.find('?');
  t.path = percent_decode(raw.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = raw.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (!pair.empty()) {
      t.query[percent_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return t;
}

// The object key a path names: the rest after the key prefix for path-style URLs, else the path without its
// '/'. The bucket's own path (with or without a trailing '/') is the empty key.
[[nodiscard]] std::string key_of(const Options& o, const std::string& path) {
  if (!o.key_prefix.empty() && path.starts_with(o.key_prefix)) {
    const std::string_view rest = std::string_view(path).substr(o.key_prefix.size());
    if (rest.empty()) return {};
    if (rest.front() == '/') return std::string(rest.substr(1));
  }
  return path.empty() ? std::string() : path.substr(1);
}

[[nodiscard]] Response make_response(http::status status, unsigned version, bool keep_alive) {
  Response res{status, version};
  res.set(http::field::server, "s3_sink");
  res.keep_alive(keep_alive);
  return res;
}

[[nodiscard]] Response xml_response(http::status status, unsigned version, bool keep_alive,
                                    std::string body) {
  Response res = make_response(status, version, keep_alive);
  res.set(http::field::content_type, "application/xml");
  res.body() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::move(body);
  res.prepare_payload();
  return res;
}

[[nodiscard]] Response error_response(const S3Error& e, const std::string& resource, unsigned version,
                                      bool keep_alive) {
  return xml_response(e.status, version, keep_alive,
                      "<Error><Code>" + e.code + "</Code><Message>" + xml_escape(e.message) +
                          "</Message><Resource>" + xml_escape(resource) + "</Resource></Error>");
}

// What a request's body is read for.
class BodyTaker {
 public:
  virtual ~BodyTaker() = default;
  virtual void take(const unsigned char* p, std::size_t n) = 0;
};

class CrcTaker final : public BodyTaker {
 public:
  explicit CrcTaker(bool with_md5 = false) {
    if (with_md5) md5_.emplace();
  }
  void take(const unsigned char* p, std::size_t n) override {
    crc_ = crc32_update(crc_, p, n);
    if (md5_) md5_->update(p, n);
    size_ += n;
  }
  [[nodiscard]] std::uint32_t crc() const { return crc_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The body's MD5 when it was asked for; once only.
  [[nodiscard]] std::optional<Md5> md5() {
    if (!md5_) return std::nullopt;
    return md5_->finish();
  }

 private:
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::optional<Md5Stream> md5_;
};

// Keeps up to a limit (the XML documents of completions); the rest is only counted.
class TextTaker final : public BodyTaker {
 public:
  explicit TextTaker(std::size_t limit) : limit_(limit) {}
  void take(const unsigned char* p, std::size_t n) override {
    const std::size_t keep = std::min(n, limit_ - std::min(limit_, text_.size()));
    text_.append(reinterpret_cast<const char*>(p), keep);
    overflow_ = overflow_ || keep < n;
  }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool overflow() const { return overflow_; }

 private:
  std::size_t limit_;
  std::string text_;
  bool overflow_ = false;
};

class DropTaker final : public BodyTaker {
 public:
  void take(const unsigned char*, std::size_t) override {}
};

class Connection {
 public:
  Connection(Sink& sink, tcp::socket socket)
      : sink_(sink), socket_(std::move(socket)), scratch_(sink.options.buffer_bytes) {}

  Task<void> run() {
    sink_.stats.connections.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      Header header;
      header.header_limit(64 * 1024);
      header.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(socket_, buffer_, header, use_tuple);
      if (ec) co_return;  // the peer closed, or sent something that is not HTTP
      sink_.stats.requests.fetch_add(1, std::memory_order_relaxed);
      Response res = co_await serve(header);
      if (res.result_int() >= 400) sink_.stats.refused.fetch_add(1, std::memory_order_relaxed);
      const bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(socket_, res, use_tuple);
      if (wec || !keep) break;
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // Reads the body the header announced into the scratch buffer, run by run, straight from the socket when
  // its length is known (Beast's own body reading would copy every byte once more through 64 KiB reads).
  // Answers false when the connection broke before the body's end.
  Task<bool> read_body(Header& header, BodyTaker& taker) {
    std::uint64_t counted = 0;
    auto take = [&](const void* p, std::size_t n) {
      taker.take(static_cast<const unsigned char*>(p), n);
      counted += n;
    };
    if (!header.chunked()) {
      std::uint64_t left = header.content_length().value_or(0);
      const auto held = buffer_.data();
      const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(left, held.size()));
      if (first > 0) {
        take(held.data(), first);
        buffer_.consume(first);
        left -= first;
      }
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch_.size()));
        auto [ec, got] = co_await socket_.async_read_some(asio::buffer(scratch_.data(), want), use_tuple);
        if (ec) co_return false;
        take(scratch_.data(), got);
        left -= got;
      }
    } else {
      http::request_parser<http::buffer_body> chunked{std::move(header)};
      chunked.body_limit(boost::none);
      while (!chunked.is_done()) {
        chunked.get().body().data = scratch_.data();
        chunked.get().body().size = scratch_.size();
        auto [ec, got] = co_await http::async_read(socket_, buffer_, chunked, use_tuple);
        if (ec && ec != http::error::need_buffer) co_return false;
        take(scratch_.data(), scratch_.size() - chunked.get().body().size);
      }
    }
    sink_.stats.body_bytes.fetch_add(counted, std::memory_order_relaxed);
    co_return true;
  }

  // A client that waits for "100 Continue" before its body (curl does above 1 MiB) would otherwise stall for
  // its own timeout on every upload.
  Task<bool> maybe_continue(const Header& header) {
    const auto& req = header.get();
    const auto expect = req[http::field::expect];
    if (!beast::iequals(expect, "100-continue")) co_return true;
    if (!header.chunked() && header.content_length().value_or(0) == 0) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), use_tuple);
    co_return !ec;
  }

  // A presigned-style URL of the signing origin for `key`, signed as the service signs (one HMAC-SHA256 over the
  // method, the key and `signed_value`) with `signed_headers` named in it.
  std::string presigned_url(std::string_view method, const std::string& key, std::string_view signed_headers,
                            std::string_view signed_value) const {
    static constexpr std::string_view kSecret = "s3-sink-signing-key";
    const Options& o = sink_.options;
    const std::string& origin = o.signed_origin.empty() ? o.origin : o.signed_origin;
    // The service's presigned layout ("/storage/BUCKET/KEY"), whatever --key-prefix says.
    std::string url = origin + "/storage/" + o.bucket + "/" + uri_escape(key);
    url += "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=SINK%2F20260101%2Fus-east-1%2Fs3%2Faws4_request"
           "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=";
    url += signed_headers;
    const std::string to_sign = std::string(method) + "\n" + key + "\n" + std::string(signed_value);
    // A keyed HMAC state made once per thread and copied per URL: the one-shot HMAC() of OpenSSL 3 fetches the
    // MAC and its digest by name at every call, under locks every event loop shares.
    thread_local const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> keyed = [] {
      EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac), &EVP_MAC_CTX_free);
      EVP_MAC_free(hmac);
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(kSecret.data()), kSecret.size(), params);
      return ctx;
    }();
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed.get()), &EVP_MAC_CTX_free);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_len = 0;
    EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size());
    EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof mac);
    url += "&X-Amz-Signature=" + hex_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
    return url;
  }

  Response json_answer(http::status status, std::string body, unsigned version, bool keep_alive) const {
    Response res = make_response(status, version, keep_alive);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  // Presigned-style PUT URLs for the files of a signing request, as the service answers them.
  Response sign_batch(const std::string& text, unsigned version, bool keep_alive) {
    const auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.contains("files") || !body["files"].is_array()) {
      return json_answer(http::status::bad_request, R"({"message":"files must be a list"})", version, keep_alive);
    }
    nlohmann::json urls = nlohmann::json::array();
    for (const auto& file : body["files"]) {
      const std::string key = file.value("key", "");
      const std::string crc = file.value("crc32", "");
      urls.push_back({{"key", key}, {"url", presigned_url("PUT", key, "host%3Bx-amz-checksum-crc32", crc)}});
    }
    return json_answer(http::status::ok, nlohmann::json{{"data", {{"urls", std::move(urls)}}}}.dump(), version,
                       keep_alive);
  }

  // Presigned-style GET URLs for "keys" and HEAD URLs for "headKeys", as the service's download signing answers.
  Response sign_downloads(const std::string& text, unsigned version, bool keep_alive) {
    const auto body = nlohmann::json::parse(text, nullptr, false);
    auto texts = [&body](const char* name) -> std::optional<std::vector<std::string>> {
      std::vector<std::string> out;
      if (!body.contains(name)) return out;
      if (!body[name].is_array()) return std::nullopt;
      for (const auto& key : body[name]) {
        if (!key.is_string()) return std::nullopt;
        out.push_back(key.get<std::string>());
      }
      return out;
    };
    const auto keys = body.is_discarded() ? std::nullopt : texts("keys");
    const auto heads = body.is_discarded() ? std::nullopt : texts("headKeys");
    if (!keys || !heads) {
      return json_answer(http::status::bad_request, R"({"message":"keys and headKeys must be lists of texts"})",
                         version, keep_alive);
    }
    nlohmann::json gets = nlohmann::json::array();
    for (const auto& key : *keys) gets.push_back({{"key", key}, {"url", presigned_url("GET", key, "host", "")}});
    nlohmann::json head_urls = nlohmann::json::array();
    for (const auto& key : *heads) head_urls.push_back({{"key", key}, {"url", presigned_url("HEAD", key, "host", "")}});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json data{{"urls", std::move(gets)}, {"heads", std::move(head_urls)}, {"expiresAt", now + 3600}};
    return json_answer(http::status::ok, nlohmann::json{{"data", std::move(data)}}.dump(), version, keep_alive);
  }

  Task<Response> serve(Header& header) {
    // A copy: reading a chunked body moves the parser's message into another parser, and the checksum header
    // is still needed after it.
    const http::request<http::empty_body> req = header.get();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    const Target target = parse_target(req.target());
    const std::string key = key_of(sink_.options, target.path);
    const bool has_length = req.find(http::field::content_length) != req.end();
    auto fail = [&](http::status status, std::string code, std::string message, bool keep = true) {
      return error_response(S3Error{status, std::move(code), std::move(message)}, target.path, version,
                            keep_alive && keep);
    };

    if (!co_await maybe_continue(header)) co_return make_response(http::status::bad_request, version, false);

    // Every body is read to its end before the answer, so that a refused upload still sees its answer and the
    // connection stays usable for the next request.
    const auto method = req.method();
    if (method == http::verb::put && (!target.has("uploadId") || target.has("partNumber"))) {
      if (!has_length && !header.chunked()) {
        co_return fail(http::status::length_required, "MissingContentLength",
                       "You must provide the Content-Length HTTP header.", false);
      }
      CrcTaker crc(sink_.options.md5 || req.find(http::field::content_md5) != req.end());
      if (!co_await read_body(header, crc))
        co_return make_response(http::status::bad_request, version, false);
      co_return put(req, target, key, crc, version, keep_alive);
    }

    if (method == http::verb::post && target.has("uploadId")) {
      TextTaker text(8u << 20);
      if (!co_await read_body(header, text))
        co_return make_response(http::status::bad_request, version, false);
      if (text.overflow()) {
        co_return fail(http::status::bad_request, "MaxMessageLengthExceeded", "Your request was too big.");
      }
      co_return complete(req, target, key, text.text(), version, keep_alive);
    }

    const bool upload_signing = target.path.ends_with("/uploads/sign-batch");
    if (method == http::verb::post && (upload_signing || target.path.ends_with("/downloads/sign-batch"))) {
      TextTaker text(8u << 20);
      if (!co_await read_body(header, text)) co_return make_response(http::status::bad_request, version, false);
      sink_.stats.requests.fetch_sub(1, std::memory_order_relaxed);
      sink_.stats.signs.fetch_add(1, std::memory_order_relaxed);
      if (upload_signing) co_return sign_batch(text.text(), version, keep_alive);
      co_return sign_downloads(text.text(), version, keep_alive);
    }

    DropTaker drop;
    if (!co_await read_body(header, drop)) co_return make_response(http::status::bad_request, version, false);

    if (method == http::verb::get && target.path == "/__stats") {
      Response res = make_response(http::status::ok, version, keep_alive);
      res.set(http::field::content_type, "application/json");
      res.body() = stats_json(sink_.stats, sink_.store);
      res.prepare_payload();
      co_return res;
    }
    if (method == http::verb::post && target.has("uploads")) {
      if (key.empty()) co_return fail(http::status::bad_request, "InvalidRequest", "A key is required.");
      sink_.stats.creates.fetch_add(1, std::memory_order_relaxed);
      const std::string id = sink_.store.create_upload(key);
      co_return xml_response(http::status::ok, version, keep_alive,
                             "<InitiateMultipartUploadResult><Bucket>" + xml_escape(sink_.options.bucket) +
                                 "</Bucket><Key>" + xml_escape(key) + "</Key><UploadId>" + id +
                                 "</UploadId></InitiateMultipartUploadResult>");
    }
    if (method == http::verb::delete_ && target.has("uploadId")) {
      sink_.stats.aborts.fetch_add(1, std::memory_order_relaxed);
      if (auto err = sink_.store.abort(key, target.get("uploadId"))) {
        co_return error_response(*err, target.path, version, keep_alive);
      }
      co_return make_response(http::status::no_content, version, keep_alive);
    }
    if (method == http::verb::delete_ && !key.empty()) {
      sink_.store.delete_object(key);
      co_return make_response(http::status::no_content, version, keep_alive);
    }
    if (method == http::verb::get && (target.has("list-type") || key.empty())) {
      co_return list(target, key, version, keep_alive);
    }
    if (method == http::verb::head && !key.empty()) {
      sink_.stats.heads.fetch_add(1, std::memory_order_relaxed);
      const auto object = sink_.store.find_object(key);
      // A HEAD answer has no body, so the error is only its status.
      if (!object) co_return make_response(http::status::not_found, version, keep_alive);
      Response res = make_response(http::status::ok, version, keep_alive);
      res.set(http::field::etag, object->etag);
      res.set(http::field::last_modified, http_date(object->modified));
      res.set(http::field::content_type, "binary/octet-stream");
      res.set("x-amz-checksum-crc32", crc_to_base64(object->crc));
      res.set("x-amz-checksum-type", "FULL_OBJECT");
      res.content_length(object->size);
      co_return res;
    }
    if (method == http::verb::get && !key.empty()) {
      co_return fail(http::status::not_implemented, "NotImplemented",
                     "This storage keeps no bytes to read back; HEAD answers an object's size and CRC-32.");
    }
    co_return fail(http::status::method_not_allowed, "MethodNotAllowed",
                   "The specified method is not allowed against this resource.");
  }

  Response put(const http::request<http::empty_body>& req, const Target& target, const std::string& key,
               CrcTaker& body, unsigned version, bool keep_alive) {
    auto fail = [&](http::status status, const char* code, const char* message) {
      return error_response(S3Error{status, code, message}, target.path, version, keep_alive);
    };
    // CreateBucket: the one bucket is always there, and creating it again is no error in its own region.
    if (key.empty() && !target.has("uploadId") && body.size() == 0) {
      Response res = make_response(http::status::ok, version, keep_alive);
      res.set(http::field::location, "/" + sink_.options.bucket);
      res.prepare_payload();
      return res;
    }
    if (key.empty()) return fail(http::status::bad_request, "InvalidRequest", "A key is required.");
    const auto sent = req.find("x-amz-checksum-crc32");
    if (sent != req.end()) {
      const auto crc = crc_from_base64(sent->value());
      if (!crc) {
        return fail(http::status::bad_request, "InvalidRequest",
                    "Value for x-amz-checksum-crc32 header is invalid.");
      }
      if (*crc != body.crc()) {
        return fail(http::status::bad_request, "BadDigest",
                    "The CRC32 you specified did not match the calculated checksum.");
      }
    }
    const std::optional<Md5> md5 = body.md5();
    if (const auto sent_md5 = req.find(http::field::content_md5); sent_md5 != req.end()) {
      const auto declared = md5_from_base64(sent_md5->value());
      if (!declared) return fail(http::status::bad_request, "InvalidDigest", "The Content-MD5 you specified was invalid.");
      if (*declared != *md5) {
        return fail(http::status::bad_request, "BadDigest",
                    "The Content-MD5 you specified did not match what we received.");
      }
    }
    std::string etag = md5 ? "\"" + md5_hex(*md5) + "\"" : sink_.store.make_etag(body.crc(), body.size());
    if (target.has("uploadId")) {
      const auto number = parse_number<int>(target.get("partNumber"));
      if (!number || *number < 1 || *number > 10000) {
        return fail(http::status::bad_request, "InvalidArgument",
                    "Part number must be an integer between 1 and 10000, inclusive");
      }
      if (auto err = sink_.store.put_part(key, target.get("uploadId"), *number,
                                          StoredPart{body.size(), body.crc(), etag, md5})) {
        return error_response(*err, target.path, version, keep_alive);
      }
      sink_.stats.parts.fetch_add(1, std::memory_order_relaxed);
    } else {
      sink_.store.put_object(key,
                             StoredObject{body.size(), body.crc(), etag, std::chrono::system_clock::now()});
      sink_.stats.puts.fetch_add(1, std::memory_order_relaxed);
    }
    Response res = make_response(http::status::ok, version, keep_alive);
    res.set(http::field::etag, etag);
    res.set("x-amz-checksum-crc32", crc_to_base64(body.crc()));
    res.set("x-amz-checksum-type", "FULL_OBJECT");
    res.prepare_payload();
    return res;
  }

  Response complete(const http::request<http::empty_body>& req, const Target& target, const std::string& key,
                    const std::string& text, unsigned version, bool keep_alive) {
    auto fail = [&](http::status status, const char* code, const char* message) {
      return error_response(S3Error{status, code, message}, target.path, version, keep_alive);
    };
    static constexpr const char* kMalformed =
        "The XML you provided was not well-formed or did not validate against our published schema.";
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) {
      return fail(http::status::bad_request, "MalformedXML", kMalformed);
    }
    const pugi::xml_node root = doc.child("CompleteMultipartUpload");
    std::vector<ListedPart> listed;
    for (pugi::xml_node p = root.child("Part"); p; p = p.next_sibling("Part")) {
      const auto number = parse_number<int>(p.child_value("PartNumber"));
      if (!number) return fail(http::status::bad_request, "MalformedXML", kMalformed);
      ListedPart part{*number, p.child_value("ETag"), std::nullopt};
      if (const pugi::xml_node c = p.child("ChecksumCRC32")) {
        part.crc = crc_from_base64(c.child_value());
        if (!part.crc)
          return fail(http::status::bad_request, "InvalidRequest", "Invalid ChecksumCRC32 of a part.");
      }
      listed.push_back(std::move(part));
    }
    if (listed.empty()) return fail(http::status::bad_request, "MalformedXML", kMalformed);

    std::optional<std::uint32_t> expected_crc;
    if (const auto it = req.find("x-amz-checksum-crc32"); it != req.end()) {
      expected_crc = crc_from_base64(it->value());
      if (!expected_crc) {
        return fail(http::status::bad_request, "InvalidRequest",
                    "Value for x-amz-checksum-crc32 header is invalid.");
      }
    }
    if (const auto it = req.find("x-amz-checksum-type"); it != req.end() && it->value() != "FULL_OBJECT") {
      return fail(http::status::bad_request, "InvalidRequest",
                  "This storage folds part CRCs into a FULL_OBJECT checksum only.");
    }
    std::optional<std::uint64_t> expected_size;
    if (const auto it = req.find("x-amz-mp-object-size"); it != req.end()) {
      expected_size = parse_number<std::uint64_t>(it->value());
      if (!expected_size) {
        return fail(http::status::bad_request, "InvalidRequest", "Invalid x-amz-mp-object-size header.");
      }
    }

    auto result = sink_.store.complete(key, target.get("uploadId"), listed, expected_crc, expected_size);
    if (const auto* err = std::get_if<S3Error>(&result)) {
      return error_response(*err, target.path, version, keep_alive);
    }
    const Completed& done = std::get<Completed>(result);
    sink_.stats.completes.fetch_add(1, std::memory_order_relaxed);
    const std::string crc = crc_to_base64(done.object.crc);
    Response res = xml_response(
        http::status::ok, version, keep_alive,
        "<CompleteMultipartUploadResult><Location>" + xml_escape(target.path) + "</Location><Bucket>" +
            xml_escape(sink_.options.bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><ETag>" +
            xml_escape(done.object.etag) + "</ETag><ChecksumCRC32>" + crc +
            "</ChecksumCRC32><ChecksumType>FULL_OBJECT</ChecksumType><Size>" +
            std::to_string(done.object.size) + "</Size></CompleteMultipartUploadResult>");
    res.set("x-amz-checksum-crc32", crc);
    res.set("x-amz-checksum-type", "FULL_OBJECT");
    res.set("x-amz-object-size", std::to_string(done.object.size));
    return res;
  }

  Response list(const Target& target, const std::string& key, unsigned version, bool keep_alive) {
    auto fail = [&](const char* code, const char* message) {
      return error_response(S3Error{http::status::bad_request, code, message}, target.path, version,
                            keep_alive);
    };
    sink_.stats.lists.fetch_add(1, std::memory_order_relaxed);
    if (!key.empty())
      return fail("InvalidRequest", "ListObjectsV2 is a request of the bucket, not of a key.");
    if (!target.has("list-type")) return list_v1(target, version, keep_alive);
    if (target.get("list-type") != "2") return fail("InvalidArgument", "Only list-type=2 is served.");
    std::size_t max_keys = 1000;
    if (target.has("max-keys")) {
      const auto parsed = parse_number<std::size_t>(target.get("max-keys"));
      if (!parsed) return fail("InvalidArgument", "Provided max-keys not an integer or within integer range");
      max_keys = std::min<std::size_t>(*parsed, 1000);
    }
    std::optional<std::string> token;
    if (target.has("continuation-token")) {
      token = hex_decode(target.get("continuation-token"));
      if (!token || token->empty() || ((*token)[0] != 'K' && (*token)[0] != 'P')) {
        return fail("InvalidArgument", "The continuation token provided is incorrect");
      }
    }
    const std::string prefix = target.get("prefix");
    const std::string delimiter = target.get("delimiter");
    const Store::Listing listing =
        sink_.store.list(prefix, delimiter, max_keys, target.get("start-after"), token);

    std::string body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                       xml_escape(sink_.options.bucket) + "</Name><Prefix>" + xml_escape(prefix) +
                       "</Prefix>";
    if (!delimiter.empty()) body += "<Delimiter>" + xml_escape(delimiter) + "</Delimiter>";
    body += "<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys><KeyCount>" +
            std::to_string(listing.contents.size() + listing.common_prefixes.size()) +
            "</KeyCount><IsTruncated>" + (listing.next_token ? "true" : "false") + "</IsTruncated>";
    if (token)
      body += "<ContinuationToken>" + xml_escape(target.get("continuation-token")) + "</ContinuationToken>";
    if (listing.next_token)
      body += "<NextContinuationToken>" + *listing.next_token + "</NextContinuationToken>";
    if (target.has("start-after"))
      body += "<StartAfter>" + xml_escape(target.get("start-after")) + "</StartAfter>";
    for (const auto& [k, object] : listing.contents) {
      body += "<Contents><Key>" + xml_escape(k) + "</Key><LastModified>" + iso_time(object.modified) +
              "</LastModified><ETag>" + xml_escape(object.etag) +
              "</ETag><ChecksumAlgorithm>CRC32</ChecksumAlgorithm>"
              "<ChecksumType>FULL_OBJECT</ChecksumType><Size>" +
              std::to_string(object.size) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    for (const auto& p : listing.common_prefixes)
      body += "<CommonPrefixes><Prefix>" + xml_escape(p) + "</Prefix></CommonPrefixes>";
    body += "</ListBucketResult>";
    return xml_response(http::status::ok, version, keep_alive, std::move(body));
  }

  // The first version of the listing, which some clients still send: a marker (the last key or folder
  // answered) instead of a continuation token, NextMarker only when a delimiter is given.
  Response list_v1(const Target& target, unsigned version, bool keep_alive) {
    std::size_t max_keys = 1000;
    if (target.has("max-keys")) {
      const auto parsed = parse_number<std::size_t>(target.get("max-keys"));
      if (!parsed) {
        return error_response(S3Error{http::status::bad_request, "InvalidArgument",
                                      "Provided max-keys not an integer or within integer range"},
                              target.path, version, keep_alive);
      }
      max_keys = std::min<std::size_t>(*parsed, 1000);
    }
    const std::string prefix = target.get("prefix");
    const std::string delimiter = target.get("delimiter");
    const std::string marker = target.get("marker");
    // A marker that names a folder answered before skips every key under it.
    std::optional<std::string> token;
    if (!marker.empty() && !delimiter.empty() && marker.ends_with(delimiter)) token = "P" + marker;
    const Store::Listing listing =
        sink_.store.list(prefix, delimiter, max_keys, token ? std::string() : marker, token);
    std::string body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                       xml_escape(sink_.options.bucket) + "</Name><Prefix>" + xml_escape(prefix) +
                       "</Prefix><Marker>" + xml_escape(marker) + "</Marker>";
    if (!delimiter.empty()) body += "<Delimiter>" + xml_escape(delimiter) + "</Delimiter>";
    body += "<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys><IsTruncated>" +
            (listing.next_token ? "true" : "false") + "</IsTruncated>";
    if (listing.next_token && !delimiter.empty()) {
      const auto last = hex_decode(*listing.next_token);
      if (last && !last->empty()) body += "<NextMarker>" + xml_escape(last->substr(1)) + "</NextMarker>";
    }
    for (const auto& [k, object] : listing.contents) {
      body += "<Contents><Key>" + xml_escape(k) + "</Key><LastModified>" + iso_time(object.modified) +
              "</LastModified><ETag>" + xml_escape(object.etag) + "</ETag><Size>" + std::to_string(object.size) +
              "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    for (const auto& p : listing.common_prefixes)
      body += "<CommonPrefixes><Prefix>" + xml_escape(p) + "</Prefix></CommonPrefixes>";
    body += "</ListBucketResult>";
    return xml_response(http::status::ok, version, keep_alive, std::move(body));
  }

  Sink& sink_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::vector<unsigned char> scratch_;
};

// Each connection lives on one event loop, dealt round-robin, so a stream's reads, CRC and answers stay on
// one thread. One io_context shared by all threads measured 40% slower for a single stream: every read
// completion woke another thread to carry on, and the body's bytes went to the CRC from another core's cache.
Task<void> accept_loop(Sink& sink, tcp::acceptor& acceptor,
                       std::vector<std::unique_ptr<asio::io_context>>& loops) {
  for (std::size_t next = 0;; ++next) {
    asio::io_context& loop = *loops[next % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. out of descriptors for a moment
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(sink, std::move(socket));
    asio::co_spawn(
        loop, [connection]() -> Task<void> { co_await connection->run(); }, asio::detached);
  }
}

constexpr std::string_view kUsage =
    "usage: s3_sink [--port N] [--threads N] [--buffer-kib N] [--key-prefix PATH] [--bucket NAME] [--md5]\n"
    "               [--signed-origin URL]\n"
    "  --port N          port on 127.0.0.1 (default 0: a free one; the chosen one is printed)\n"
    "  --threads N       event loops, one thread each; connections are dealt to them in turn\n"
    "                    (default: the hardware threads)\n"
    "  --buffer-kib N    read buffer per connection in KiB (default 1024)\n"
    "  --key-prefix PATH path-style URLs under PATH name that bucket's keys (default "
    "/storage/velmora-spaces;\n"
    "                    empty: every path is a key)\n"
    "  --bucket NAME     bucket name in XML answers (default velmora-spaces)\n"
    "  --md5             every body's ETag is its MD5, as the storage's (otherwise only a body sent with\n"
    "                    Content-MD5 is hashed)\n"
    "  --signed-origin URL  the origin (\"http://HOST:PORT\") of the URLs a signing request is answered with\n"
    "                    (default: this sink)\n"
    "Prints \"listening on 127.0.0.1:PORT\" once ready; GET /__stats answers the counters, SIGINT or "
    "SIGTERM\n"
    "prints them and stops.\n";

[[nodiscard]] std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--md5") {
      o.md5 = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      const auto v = parse_number<unsigned short>(value);
      if (!v) return std::nullopt;
      o.port = *v;
    } else if (arg == "--threads") {
      const auto v = parse_number<unsigned>(value);
      if (!v || *v == 0 || *v > 1024) return std::nullopt;
      o.threads = *v;
    } else if (arg == "--buffer-kib") {
      const auto v = parse_number<std::size_t>(value);
      if (!v || *v == 0 || *v > 1024 * 1024) return std::nullopt;
      o.buffer_bytes = *v * 1024;
    } else if (arg == "--key-prefix") {
      o.key_prefix = std::string(value);
      while (!o.key_prefix.empty() && o.key_prefix.back() == '/') o.key_prefix.pop_back();
    } else if (arg == "--bucket") {
      o.bucket = std::string(value);
    } else if (arg == "--signed-origin") {
      o.signed_origin = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  Sink sink{*options, {}, {}};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (unsigned i = 0; i < options->threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*loops.back()));
  }
  asio::io_context& first = *loops.front();
  tcp::acceptor acceptor(first);
  try {
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), options->port);
    acceptor.open(where.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    std::cerr << "s3_sink: cannot listen on 127.0.0.1:" << options->port << ": " << e.what() << "\n";
    return 1;
  }
  sink.options.origin = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::cout << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;

  asio::signal_set signals(first, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& ec, int) {
    if (ec) return;
    std::cout << "s3_sink stats: " << stats_json(sink.stats, sink.store) << std::endl;
    for (auto& loop : loops) loop->stop();
  });
  asio::co_spawn(first, accept_loop(sink, acceptor, loops), asio::detached);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < options->threads; ++i) threads.emplace_back([&loops, i] { loops[i]->run(); });
  first.run();
  for (auto& t : threads) t.join();
  return 0;
}
